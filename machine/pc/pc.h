// The emulated PC behind the platform operations.
//
//   memory      0000:0000 interrupt vector table (vector n: offset word at 4n, segment word at 4n+2,
//               little-endian); A000:0000 the 65,536-byte video window of mode 13h
//   VGA         3C8h DAC write index, 3C7h DAC read index, 3C9h DAC data (red, green, blue, 6 bits each,
//               then the index moves on); mode 13h clears the whole window, mode 03h is 80x25 text
//   keyboard    60h data: the latched set-1 byte; each byte is raised as IRQ 1 (interrupt 09h)
//   8259A       20h: 20h is the non-specific end of interrupt; 21h the mask register. A line in service
//               holds back itself and every lower-priority line until its end of interrupt
//   8254        43h control (36h: channel 0, low then high byte, mode 3), 40h channel 0 reload;
//               channel 0 raises IRQ 0 (interrupt 08h) at 1,193,182 Hz / reload, 0 meaning 65,536
//   BIOS        at power-on vector 09h holds a stand-in that records each byte in a keyboard buffer, and
//               vector 08h one that counts the time of day; both send their own end of interrupt
//
// Interrupts reach the program only inside a wait or when interrupts are enabled again, the moments a
// real interrupt could come between instructions, so the single thread of the game never races them.
#pragma once

#include <cstdint>
#include <vector>

#include "host.h"
#include "real_mode.h"

namespace pc {

using Handler = void (*)();

inline constexpr uint32_t timerClock_Hz = 1'193'182;

// Resets every device and the vector table, then attaches the host, which is shown keyTable (the
// keyboard service's, keyTable_bytes) with the machine's own devices. The program starts after this.
void powerOn(host::Host& host, void (*endRun)(int status), const uint8_t* keyTable = nullptr);
host::Host& attachedHost();

// CPU: the interrupt flag, and entering code through a far pointer.
void disableInterrupts();
void enableInterrupts();
bool interruptsEnabled();
// Pushes the flags and makes a far call to target, as a hardware interrupt enters a handler: the handler
// runs with interrupts disabled and the flags are restored when it returns.
void callFar(FarPointer target);
// Where the program's code begins: far addresses of code and the failure report's address count from
// here. A WebAssembly module keeps its code outside memory: there a function's address is its slot in
// the function table and a return address is an offset into the module, both counted from 0 already.
uintptr_t codeStart();
// The far address of a piece of the program's code, counted from the start of the program's code, so that
// vectors can point at it.
FarPointer codeAddress(Handler handler);
FarPointer readVector(uint8_t number);

// Port I/O.
void out(uint16_t port, uint8_t value);
uint8_t in(uint16_t port);

// The program changed bytes of the video window through a machine service (the copy service).
void windowWritten();
// Whether the host has asked for changes to the window to be told apart from copies that change nothing
// (Display::watchWindow).
bool windowWatched();

// BIOS services.
void setVideoMode(uint8_t mode);
void wait_us(uint32_t duration_us);

// What tests and hosts may look at.
bool graphicsMode();
const uint8_t* dac();
uint32_t timerReload();                           // 1..65,536
uint8_t picInService();                           // bit n: line n in service
uint32_t biosTimeOfDay();                         // interrupts seen by the BIOS time-of-day stand-in
const std::vector<uint8_t>& biosKeyboardBuffer(); // bytes seen by the BIOS keyboard stand-in
FarPointer biosTimerHandler();
FarPointer biosKeyboardHandler();
// Called with every port write as it happens, before the device sees it, so that a test can tell in what
// order a routine touches ports and memory. Power-on removes the watcher.
using PortWatcher = void (*)(uint16_t port, uint8_t value);
void watchPortWrites(PortWatcher watcher);

} // namespace pc
