// Inside the machine library only: the keyboard state table and the tick service put back as a fresh
// process has them (their data zero, nothing hooked), for the run-time's start-up, which is the one reset
// of everything below the game.
#pragma once

// Whether each service is in place (keyboardHooked, tickHooked), as a snapshot keeps it.
extern bool keyboardServiceHooked;
extern bool tickServiceInstalled;

void resetKeyboardService();
void resetTickService();
