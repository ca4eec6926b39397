/* The shared library is the engine archive linked whole; this unit only gives
   the target a source of its own. */
typedef int norvane_shared_library_anchor;
