#include "platform/window/gtk/glx_probe.hpp"

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>

namespace kavro::window {

bool is_x11_display(GdkDisplay* display) { return GDK_IS_X11_DISPLAY(display); }

// GTK's own OpenGL is turned off on a display known to draw in software
// (GDK_GL=disable), so the answer is asked for without it: it must still see
// a change, such as a driver installed since.
std::string glx_renderer(GdkDisplay* display) {
  Display* x = gdk_x11_display_get_xdisplay(display);
  if (!epoxy_has_glx(x)) return {};
  gdk_x11_display_error_trap_push(display);
  const int config_attrs[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT,
                              None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(x, DefaultScreen(x), config_attrs, &count);
  std::string renderer;
  if (configs != nullptr && count > 0) {
    GLXFBConfig config = configs[0];
    const int buffer_attrs[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
    const GLXPbuffer buffer = glXCreatePbuffer(x, config, buffer_attrs);
    GLXContext context = glXCreateNewContext(x, config, GLX_RGBA_TYPE, nullptr, True);
    if (buffer != 0 && context != nullptr && glXMakeContextCurrent(x, buffer, buffer, context)) {
      const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      if (name != nullptr) renderer = name;
      glXMakeContextCurrent(x, None, None, nullptr);
    }
    if (context != nullptr) glXDestroyContext(x, context);
    if (buffer != 0) glXDestroyPbuffer(x, buffer);
  }
  if (configs != nullptr) XFree(configs);
  gdk_x11_display_error_trap_pop_ignored(display);
  return renderer;
}

}  // namespace kavro::window
