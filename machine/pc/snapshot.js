// The WebAssembly side of a snapshot's switch (snapshot.cpp), linked into a module as a library of imports.
// ftf_snapshot_switch unwinds the whole module (ASYNCIFY): every instrumented frame from the game's wait
// up to the export the page called stores its locals into the unwound data and returns. Once the export
// has returned, the runtime hands the finished unwind to Fibers.trampoline, where a save copies the data
// and the module's stack into the slot, and a restore copies the slot's back, and both rewind at once: the
// export is called again and every frame takes up where it stood, down to ftf_snapshot_switch, which now
// returns: 0 to a save, 1 where a restore brought the game back.
//
// The runtime calls Fibers.trampoline after every unwind that ends at the bottom of the module's stack;
// no program of ours uses emscripten's own fibers, so the name is taken here for the snapshots. Its loop
// serves one switch after another at the same depth of JavaScript's stack, however many waits a catch-up
// runs between two sleeps of the page; an unwind for a sleep leaves it with nothing to serve, and the
// page's event loop goes on.
mergeInto(LibraryManager.library, {
  $Fibers__deps: ['$Asyncify'],
  $Fibers: {
    request: 0,
    serving: false,
    cameBack: 0,
    unwound: 0, unwoundRoom: 0, stackCopy: 0, stackRoom: 0, unwoundCopy: 0, stackBase: 0, kept: 0,

    trampoline: function() {
      if (Fibers.serving || !Fibers.request) return;
      Fibers.serving = true;
      while (Fibers.request) {
        var request = Fibers.request;
        Fibers.request = 0;
        Fibers.serve(request);
      }
      Fibers.serving = false;
    },

    serve: function(request) {
      var kept = Fibers.kept >> 2, u = Fibers.unwound;
      if (request === 1) {
        var sp = stackSave();
        var stackBytes = Fibers.stackBase - sp;
        // The unwound data's first word is where it ends.
        var unwoundBytes = HEAPU32[u >> 2] - u;
        if (stackBytes > Fibers.stackRoom || unwoundBytes > Fibers.unwoundRoom) {
          HEAPU32[kept + 1] = 0xFFFFFFFF;
        } else {
          HEAPU8.copyWithin(Fibers.stackCopy, sp, Fibers.stackBase);
          HEAPU8.copyWithin(Fibers.unwoundCopy, u, u + unwoundBytes);
          HEAPU32[kept] = sp;
          HEAPU32[kept + 1] = stackBytes;
          HEAPU32[kept + 2] = unwoundBytes;
        }
        Fibers.cameBack = 0;
      } else {
        var sp = HEAPU32[kept];
        HEAPU8.copyWithin(sp, Fibers.stackCopy, Fibers.stackCopy + HEAPU32[kept + 1]);
        HEAPU8.copyWithin(u, Fibers.unwoundCopy, Fibers.unwoundCopy + HEAPU32[kept + 2]);
        stackRestore(sp);
        Fibers.cameBack = 1;
      }
      Asyncify.currData = u;
      Asyncify.state = Asyncify.State.Rewinding;
      Module['_asyncify_start_rewind'](u);
      Asyncify.doRewind(u);
    },
  },

  ftf_snapshot_switch__deps: ['$Asyncify', '$Fibers'],
  ftf_snapshot_switch: function(request, unwound, unwoundRoom, stackCopy, stackRoom, unwoundCopy, stackBase, kept) {
    if (Asyncify.state === Asyncify.State.Rewinding) {
      Asyncify.state = Asyncify.State.Normal;
      Module['_asyncify_stop_rewind']();
      Asyncify.currData = null;
      var cameBack = Fibers.cameBack;
      Fibers.cameBack = 0;
      return cameBack;
    }
    Fibers.request = request;
    Fibers.unwound = unwound;
    Fibers.unwoundRoom = unwoundRoom;
    Fibers.stackCopy = stackCopy;
    Fibers.stackRoom = stackRoom;
    Fibers.unwoundCopy = unwoundCopy;
    Fibers.stackBase = stackBase;
    Fibers.kept = kept;
    Asyncify.setDataHeader(unwound, unwound + 12, unwoundRoom - 12);
    Asyncify.setDataRewindFunc(unwound);
    Asyncify.currData = unwound;
    Asyncify.state = Asyncify.State.Unwinding;
    Module['_asyncify_start_unwind'](unwound);
    return 0;
  },
});
