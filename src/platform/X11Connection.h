// Connections of the libraries to an X server.
//
// openX11Connection(name): a connection of our own (name null: DISPLAY), or
//   null when there is no server. Each connection is used by one thread only.
//   Protocol errors on our connections are swallowed (recorded as the
//   connection's last error) instead of reaching the process's handler,
//   errors on other connections go on to the handler that was installed
//   before ours; a lost server marks the connection broken instead of ending
//   the process.
// x11ConnectionBroken(display): the server of this connection is gone; the
//   connection serves no more requests and is only closed.
// x11TakeLastError(display): the error code of the last failed request on the
//   connection since the previous call (0: none).
// closeX11Connection(display): closes it (null: nothing).
#pragma once

#ifdef SVAPI_HAVE_X11

#include <X11/Xlib.h>

namespace platform {

Display* openX11Connection(const char* name);
bool x11ConnectionBroken(Display* display);
int x11TakeLastError(Display* display);
void closeX11Connection(Display* display);

}  // namespace platform

#endif
