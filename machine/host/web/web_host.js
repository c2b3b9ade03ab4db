// The page's side of the web host, linked into the module as a library of imports. ftf_sleep_until is
// asynchronous: the game's stack is set aside while the browser runs its event loop, and taken up again
// when the deadline comes or a key arrives.
mergeInto(LibraryManager.library, {
  ftf_sleep_until__deps: ['$callUserCallback'],
  ftf_sleep_until: function(deadline_ms) {
    Asyncify.handleSleep(function(wakeUp) {
      var resumed = false;
      function resume() {
        if (resumed) return;
        resumed = true;
        Module['ftfWake'] = null;
        callUserCallback(wakeUp);
      }
      // Waking is always a task of its own: a key arrives inside a call into the module, and the game
      // cannot take up its stack again before that call has returned.
      var turn = Module['ftfTurn'];
      if (!turn) {
        turn = Module['ftfTurn'] = new MessageChannel();
        turn.port1.onmessage = function() { if (Module['ftfTurnDone']) Module['ftfTurnDone'](); };
      }
      Module['ftfWake'] = function() {
        Module['ftfTurnDone'] = resume;
        turn.port2.postMessage(0);
      };
      var left_ms = deadline_ms - performance.now();
      // A timer comes a millisecond or more late, and no sooner than 4 ms once timers nest (a sleep
      // begun inside a timer's task nests); the last stretch is waited out in turns of the event loop,
      // which come at once.
      if (left_ms > 6) {
        setTimeout(resume, left_ms - 2);
      } else {
        Module['ftfWake']();
      }
    });
  },

  ftf_wake: function() {
    if (Module['ftfWake']) Module['ftfWake']();
  },

  ftf_present: function(rgba) {
    Module['ftfPresent'](HEAPU8.subarray(rgba, rgba + 320 * 200 * 4));
  },

  ftf_stopped: function() {
    return Module['ftfStopped'] ? 1 : 0;
  },
});
