// The page's side of the web host, linked into the module as a library of imports. ftf_sleep_until is
// asynchronous: the game's stack is set aside while the browser runs its event loop, and taken up again
// when the deadline comes or a key arrives.
mergeInto(LibraryManager.library, {
  ftf_sleep_until__deps: ['$callUserCallback'],
  ftf_sleep_until: function(deadline_ms, closely) {
    Asyncify.handleSleep(function(wakeUp) {
      var resumed = false;
      var timer = null;
      function resume() {
        if (resumed) return;
        resumed = true;
        clearTimeout(timer);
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
      // A browser's timer counts whole milliseconds and goes off somewhat after them, by how much
      // depends on how busy the machine is.
      //
      // A wait whose end may show something (`closely`) has its timer set for the whole milliseconds
      // nearest to the deadline less what timers have lately been late: about half go off a fraction of
      // a millisecond before the deadline and wait out the rest on the clock (turns of the event loop
      // would cost more than the wait itself), the others end the wait a fraction of a millisecond
      // late. The wait's last tenth of a millisecond is the host's to wait out on the clock. How late
      // timers are is taken as the three-quarter mark of their lateness, not its mean: on a busy machine
      // a few go off milliseconds late, and a mean that followed them would have every other wait spend
      // as long on the clock.
      //
      // Any other wait ends when its timer goes off, at the deadline or somewhat after, and waits for
      // nothing on the clock: that is most of what an untouched page would cost, and the host takes a
      // late end from the next wait, so the game's pace does not change.
      var late_ms = Module['ftfTimerLate_ms'];
      if (late_ms === undefined) late_ms = 0.3;
      var left_ms = deadline_ms - performance.now();
      var delay_ms = closely ? Math.round(left_ms - late_ms) : Math.ceil(left_ms);
      // A wait too short for a timer takes a turn of the event loop.
      if (delay_ms < 1) return Module['ftfWake']();
      var set_ms = performance.now();
      timer = setTimeout(function() {
        var over_ms = performance.now() - set_ms - delay_ms;
        Module['ftfTimerLate_ms'] = Math.min(2, Math.max(0, late_ms + (over_ms > late_ms ? 0.03 : -0.01)));
        if (closely) {
          while (deadline_ms - performance.now() > 0.15) {
          }
        }
        resume();
      }, delay_ms);
    });
  },

  ftf_wait_ended: function(late_ms) {
    if (Module['ftfWaitEnded']) Module['ftfWaitEnded'](late_ms);
  },

  ftf_wake: function() {
    if (Module['ftfWake']) Module['ftfWake']();
  },

  ftf_present: function(rgba) {
    Module['ftfPresent'](HEAPU8.subarray(rgba, rgba + 320 * 200 * 4));
  },

  ftf_poll_controls: function() {
    return Module['ftfPoll'] && Module['ftfPoll']() ? 1 : 0;
  },

  ftf_stopped: function() {
    return Module['ftfStopped'] ? 1 : 0;
  },

  ftf_release: function() {
    var turn = Module['ftfTurn'];
    if (turn) {
      turn.port1.onmessage = null;
      turn.port1.close();
      turn.port2.close();
    }
    Module['ftfTurn'] = Module['ftfTurnDone'] = Module['ftfWake'] = null;
  },
});
