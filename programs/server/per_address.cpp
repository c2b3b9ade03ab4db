// What one address holds of the server: see per_address.h.
#include "per_address.h"

#include <utility>

namespace server {

// The limit is read through a reference at every call, so a changed limit counts from the next
// connection on.
bool PerAddress::connect(const std::string& address) {
    Held& held = held_[address];
    if (maxConnections_ != 0 && held.connections >= maxConnections_) {
        // The lookup above made an entry for an unknown address; a refusal must not leave it
        // behind empty.
        dropIfEmpty(held_.find(address));
        return false;
    }
    ++held.connections;
    return true;
}

void PerAddress::disconnect(const std::string& address) {
    auto at = held_.find(address);
    // Without the zero check the unsigned count would wrap to its maximum and lock the address
    // out.
    if (at == held_.end() || at->second.connections == 0) return;
    --at->second.connections;
    dropIfEmpty(at);
}

bool PerAddress::makeRoom(const std::string& address) {
    Held& held = held_[address];
    if (maxRooms_ != 0 && held.rooms >= maxRooms_) {
        dropIfEmpty(held_.find(address));
        return false;
    }
    ++held.rooms;
    return true;
}

void PerAddress::roomEnded(const std::string& address) {
    auto at = held_.find(address);
    if (at == held_.end() || at->second.rooms == 0) return;
    --at->second.rooms;
    dropIfEmpty(at);
}

void PerAddress::dropIfEmpty(std::unordered_map<std::string, Held>::iterator at) {
    // Both counts must be zero: an address without connections may still have rooms open.
    if (at != held_.end() && at->second.connections == 0 && at->second.rooms == 0) held_.erase(at);
}

AddressHold::AddressHold(PerAddress& counts, std::string address, Kind kind, bool& taken)
    : address_(std::move(address)), kind_(kind) {
    // Uses address_, since the parameter has been moved from. When refused, counts_ stays null and
    // release gives nothing back.
    taken = kind == Kind::Connection ? counts.connect(address_) : counts.makeRoom(address_);
    if (taken) counts_ = &counts;
}

AddressHold::AddressHold(AddressHold&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), address_(std::move(other.address_)),
      kind_(other.kind_) {}

AddressHold& AddressHold::operator=(AddressHold&& other) noexcept {
    if (this != &other) {
        // Gives back the old count while address_ and kind_ still describe it.
        release();
        counts_ = std::exchange(other.counts_, nullptr);
        address_ = std::move(other.address_);
        kind_ = other.kind_;
    }
    return *this;
}

void AddressHold::release() {
    if (!counts_) return;
    if (kind_ == Kind::Connection)
        counts_->disconnect(address_);
    else
        counts_->roomEnded(address_);
    // Makes a second release, such as the destructor's, do nothing.
    counts_ = nullptr;
}

} // namespace server
