// The OpenGL renderer of an X display, asked through GLX directly. Apart from
// the window's code because the X headers' macros (None, Status, …) clash
// with names of ours.
#pragma once

#include <gdk/gdk.h>

#include <string>

namespace kavro::window {

bool is_x11_display(GdkDisplay* display);

// The renderer's name (GL_RENDERER) in a context and a 1x1 pixel buffer of
// its own on `display`, an X11 display; empty when GLX gives none. X errors
// on the way are caught, not fatal. On the toolkit's thread.
std::string glx_renderer(GdkDisplay* display);

}  // namespace kavro::window
