// Connections of the libraries to an X server.
//
// Xlib is made thread-safe (XInitThreads) once, before the libraries' first X
// call, and what Xlib keeps for the whole process (the opening and closing of
// connections with the extension records they carry) is done by one thread
// at a time. Any thread may then use a connection of its own while others use
// theirs, whatever the application does with X itself.
//
// openX11Connection(name): a connection of our own (name null: DISPLAY), or
//   null when there is no server. A server that does not answer within
//   kX11OpenTimeoutMs (a stale forwarded display, a stopped server) counts as
//   none: its socket is reached and its answer to a connection set-up is
//   awaited with that bound before Xlib opens the display; abandoned, when
//   given, is asked every 50 ms meanwhile whether to give up (no display
//   then). Each connection is
//   used by one thread only. Protocol errors on our connections are swallowed
//   (recorded as the connection's last error) instead of reaching the
//   process's handler, errors on other connections go on to the handler that
//   was installed before ours; a lost server marks the connection broken
//   instead of ending the process.
// x11ConnectionBroken(display): the server of this connection is gone; the
//   connection serves no more requests and is only closed.
// x11TakeLastError(display): the error code of the last failed request on the
//   connection since the previous call (0: none).
// closeX11Connection(display): closes it (null: nothing).
#pragma once

#include <X11/Xlib.h>

#include <functional>

namespace platform {

inline constexpr int kX11OpenTimeoutMs = 2000;

using X11OpenAbandoned = std::function<bool()>;

Display* openX11Connection(const char* name, const X11OpenAbandoned& abandoned = {});
bool x11ConnectionBroken(Display* display);
int x11TakeLastError(Display* display);
void closeX11Connection(Display* display);

}  // namespace platform
