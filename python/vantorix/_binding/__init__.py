"""The binding to the library: everything between numpy arrays and the one
entry point ``findVantorix``.

* :mod:`.lib` finds and loads ``libvantorix.so``;
* :mod:`.mirror` holds every figure and rule copied from the library;
* :mod:`.validate` refuses, before a call, what would end the process;
* :mod:`.raw` makes one call with every slot by name (public as
  :mod:`vantorix.raw`);
* :mod:`.capture` takes the library's standard output (progress bar, log);
* :mod:`.isolate` and :mod:`.child` run a call in a child process;
* :mod:`.interrupt` decides which calls run there by default;
* :mod:`.front` loads the compiled per-particle passes (``libvantorix_front.so``).

Nothing outside the package imports the private names of these modules.
"""
