// The facilities a port of the platform layer implements, one a line. Each is
// declared in platform/<facility>.h (or the header named) and implemented once
// in posix/<facility>_posix.cpp and once in win32/<facility>_win32.cpp; the
// build picks the folder. Server/CMakeLists.txt reads the lines below, so this
// list is the one statement of what a port owes and where each part is linked:
//
//   module  in cmpexa_platform, which every library layer and so the module
//           links: what a client of the pipes needs
//   peers   in cmpexa_peer_platform, which only the peer programs and the tests
//           link: the server end; the module carries none of it (a check on
//           its symbol table holds it to that)
//
// Portable code beside them (env.h and env.cpp, deadline.h and deadline.cpp,
// byte_order.h, sender_identity.h) is the same on every system and owes a
// port nothing.
//
//   facility       link    what
//   error_codes    module  the error constants portable code compares against
//   file_access    module  the access list of a spill file
//   file_mapping   module  size probe and mapping of an existing file
//   file_stream    module  a binary file stream on a wide path (in env.h)
//   foreign_file   module  body files another process named: checked opens
//   handle         module  handles, their closing, the thread's last error
//   level_word     module  the machine-wide level word
//   named_pipe     module  the client end of a pipe: open, wait, write
//   process        module  process and thread ids, clocks, executable name
//   slim_lock      module  the slim reader/writer lock
//   spill_folder   module  the spill folder and its unique temporary file
//   utf16          module  UTF-16 at the boundary
//   error_text     peers   the system's words for an error code
//   pipe_listener  peers   the server end of a pipe: listen, accept, read
//   stop_signal    peers   Ctrl-C and SIGTERM
#pragma once
