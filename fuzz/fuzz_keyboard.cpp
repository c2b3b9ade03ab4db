// Keyboard bytes through the emulated keyboard controller and interrupt controller into keyboardInterrupt,
// against a plain model of the table's rules: every byte is handled once, in arrival order, by whichever
// handler vector 09h names when it is delivered; keyboardInterrupt sets entry b to 1 for a byte b with
// bit 7 clear and clears entry b AND 7Fh otherwise, and the BIOS's own handler keeps the byte in its
// buffer. A byte is delivered at the first moment interrupts are enabled and line 1 is not masked: in a
// wait, when interrupts are enabled again, and when a vector is set (which enables them on its way out).
// The tick service may run beside it, a thousand timer interrupts a second on the line that takes
// precedence; the keys must not notice.
//
// An input is a list of two-byte steps, [what][value]:
//   what mod 16 = 0-2, 9-15  the keyboard sends `value`, (what / 16) x 100 us after the last byte it
//                            sent (or now, if that is later)
//                 3          a BIOS wait of value x 100 us       4  disable interrupts
//                 5          enable interrupts                   6  hook the keyboard (unhook if hooked)
//                 7          write `value` to the interrupt controller's mask register (port 21h)
//                 8          install the tick service (remove it if installed)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_run_time.h"
#include "keyboard.h"
#include "pc.h"
#include "script_host.h"
#include "tick.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_keyboard: %s\n", what);
    std::abort();
}

struct Model {
    std::vector<uint64_t> times; // of every byte sent, in the order sent
    std::vector<uint8_t> bytes;
    size_t arrived = 0, delivered = 0;
    bool hooked = false, interrupts = true, ticking = false;
    uint8_t mask = 0;
    uint8_t table[128] = {};
    std::vector<uint8_t> biosBuffer;

    void deliver() {
        if (!interrupts || (mask & 0x02)) return;
        for (; delivered < arrived; ++delivered) {
            const uint8_t b = bytes[delivered];
            if (!hooked)
                biosBuffer.push_back(b);
            else if (b & 0x80)
                table[b & 0x7F] = 0;
            else
                table[b] = 1;
        }
    }
};

void compare(const Model& m) {
    if (std::memcmp(KeyTable, m.table, sizeof m.table) != 0) fault("KeyTable differs from the model");
    for (uint16_t code = 0; code < 128; ++code)
        if (isKeyDown(code) != m.table[code]) fault("isKeyDown differs from the table");
    if (pc::biosKeyboardBuffer() != m.biosBuffer) fault("the BIOS keyboard buffer differs from the model");
    if (pc::picInService() != 0) fault("an interrupt is left in service");
    const FarPointer want = m.hooked ? codeAddress(keyboardInterrupt) : pc::biosKeyboardHandler();
    if (getVector(0x09) != want) fault("vector 09h does not name the handler it should");
    if (pc::interruptsEnabled() != m.interrupts) fault("the interrupt flag differs from the model");
    const FarPointer timer = m.ticking ? codeAddress(tickInterrupt) : pc::biosTimerHandler();
    if (getVector(0x08) != timer || pc::timerReload() != (m.ticking ? fastTimerDivisor : 65536u))
        fault("the timer does not run as the tick service left it");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::ScriptHost host;
    startRunTimeKeepingSignals(host, 4096);
    Model m;
    uint64_t lastSent_us = 0;
    for (size_t at = 0; at + 1 < size; at += 2) {
        const uint8_t what = data[at], value = data[at + 1];
        switch (what % 16) {
        default: {
            const uint64_t t = std::max(lastSent_us + (what / 16) * 100u, host.now_us());
            host.addEvent({t, host::ScriptEvent::Byte, value, {}});
            m.times.push_back(t);
            m.bytes.push_back(value);
            lastSent_us = t;
            break;
        }
        case 3: {
            const uint64_t deadline = host.now_us() + value * 100u;
            biosWait(value * 100u);
            while (m.arrived < m.times.size() && m.times[m.arrived] <= deadline)
                ++m.arrived;
            m.deliver();
            break;
        }
        case 4:
            disableInterrupts();
            m.interrupts = false;
            break;
        case 5:
            enableInterrupts();
            m.interrupts = true;
            m.deliver();
            break;
        case 6:
            if (m.hooked) {
                unhookKeyboard();
            } else {
                hookKeyboard();
                std::memset(m.table, 0, sizeof m.table);
            }
            m.hooked = !m.hooked;
            m.interrupts = true;
            m.deliver();
            break;
        case 7:
            outPort(0x21, value);
            m.mask = value;
            break;
        case 8:
            if (m.ticking)
                unhookTick();
            else
                hookTick();
            m.ticking = !m.ticking;
            m.interrupts = true;
            m.deliver();
            break;
        }
        compare(m);
    }
    if (m.hooked) unhookKeyboard();
    if (m.ticking) unhookTick();
    return 0;
}
