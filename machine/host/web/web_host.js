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
      // A timer comes late, by how much depends on how busy the machine is, and no sooner than 4 ms
      // once timers nest (a sleep begun inside a timer's task nests). It is set to go off early by
      // somewhat more than the timers have lately been late; the rest is waited out in turns of the
      // event loop, which come at once.
      var early_ms = Module['ftfTimerEarly_ms'] || 2;
      if (left_ms > early_ms + 4) {
        var due_ms = deadline_ms - early_ms;
        setTimeout(function() {
          var late_ms = performance.now() - due_ms;
          Module['ftfTimerLate_ms'] = Math.max(late_ms, (Module['ftfTimerLate_ms'] || 0) * 0.98);
          Module['ftfTimerEarly_ms'] = Math.min(4, Math.max(1, Module['ftfTimerLate_ms'] + 0.5));
          resume();
        }, due_ms - performance.now());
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

  ftf_poll_controls: function() {
    if (Module['ftfPoll']) Module['ftfPoll']();
  },

  ftf_stopped: function() {
    return Module['ftfStopped'] ? 1 : 0;
  },
});
