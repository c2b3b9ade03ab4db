// The page's side of the online link, linked into the module as a library of imports. The page's
// online.js holds the WebSocket and hands the module Module.ftfLink: the seat and the input delay, a
// queue of what came from the server, and ways to send, to close, and to show a stall or an ending. One
// who watches has no seat (0) and its link says it watches; its frames each come after a seat's byte.
mergeInto(LibraryManager.library, {
  ftf_link_seat: function() {
    var link = Module['ftfLink'];
    return link ? link.seat : 0;
  },

  ftf_link_watching: function() {
    var link = Module['ftfLink'];
    return link && link.watching ? 1 : 0;
  },

  ftf_link_delay: function() {
    var link = Module['ftfLink'];
    return link ? link.delay : 0;
  },

  // The partners' round trip the server measured, in milliseconds (0 when it gave none).
  ftf_link_round_trip_ms: function() {
    var link = Module['ftfLink'];
    var ms = link ? parseFloat(link.rtt) : 0;
    return isFinite(ms) && ms > 0 ? ms : 0;
  },

  ftf_link_send: function(bytes, length) {
    Module['ftfLink'].send(HEAPU8.slice(bytes, bytes + length));
  },

  // The next event: the length of a frame, whose first `room` bytes are copied to `into` (no frame of the
  // game is longer, and the game refuses one that is by its length), -2 once the connection has closed
  // (its code and reason then in ftf_link_closed), -5 once it broke and could not be made again (the
  // reason there too), -3 while a connection is made again (ours or the partner's), -4 once it is, -1
  // when nothing has come.
  ftf_link_poll: function(into, room) {
    var e = Module['ftfLink'].poll();
    if (!e) return -1;
    if (e.away) return -3;
    if (e.back) return -4;
    if (e.closed) return Module['ftfLink'].gaveUp ? -5 : -2;
    HEAPU8.set(e.frame.subarray(0, room), into);
    return e.frame.length;
  },

  ftf_link_closed: function(reason, room) {
    var link = Module['ftfLink'];
    stringToUTF8(link.closeReason || '', reason, room);
    return link.closeCode || 0;
  },

  ftf_link_close: function() {
    Module['ftfLink'].close();
  },

  ftf_link_stalled: function(waiting) {
    Module['ftfLink'].stalled(!!waiting);
  },

  // What the seat's rollback has counted so far: waits, those begun on a guess, rollbacks, the waits run
  // again in the longest, the waits that waited for the partner, and the frames held back unsure.
  ftf_link_rollbacks: function(waits, predicted, rollbacks, longest, stalls, heldFrames) {
    var link = Module['ftfLink'];
    if (link.rollbacks) link.rollbacks({ waits: waits, predicted: predicted, rollbacks: rollbacks, longest: longest, stalls: stalls, heldFrames: heldFrames });
  },

  ftf_link_ended: function(text) {
    Module['ftfLink'].ended(UTF8ToString(text));
  },

  // A seat taken back from the start (a page reloaded in a game): 1, with its own messages the server
  // kept handed over one at a time by ftf_link_own (the length, the first `room` bytes copied to `into`;
  // -1 once all have been), and ftf_link_caught_up called once the game is back where the partner is.
  ftf_link_rejoined: function() {
    var link = Module['ftfLink'];
    return link && link.own ? 1 : 0;
  },

  ftf_link_own: function(into, room) {
    var own = Module['ftfLink'].own;
    if (!own || !own.length) return -1;
    var frame = own.shift();
    HEAPU8.set(frame.subarray(0, room), into);
    return frame.length;
  },

  ftf_link_caught_up: function() {
    Module['ftfLink'].caughtUp();
  },
});
