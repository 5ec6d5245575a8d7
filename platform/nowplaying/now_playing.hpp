// The process-wide now-playing bridge the command layer talks to: what is
// playing goes to the desktop, and the desktop's media commands come back
// through one registered callback. Behind it sits the MPRIS service on the
// session bus; without a session bus the calls still succeed and do nothing.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nowplaying/mpris.hpp"
#include "src/common/result.hpp"

namespace kavro::nowplaying {

// A plain function taking the command's number (RemoteCommand).
using RemoteCommandCallback = void (*)(uint32_t command);

// Publishes what is playing, replacing what was there: a null text leaves
// that field out. Status playing when rate > 0, else paused.
void kavro_np_update(const char* title, const char* artist, const char* album, double duration,
                     double elapsed, double rate);

// Publishes that nothing is playing (status stopped).
void kavro_np_clear();

// Routes the five media commands to `callback`, replacing any earlier one;
// null stops routing them. A press reaches at most one callback, once.
void kavro_np_register_commands(RemoteCommandCallback callback);

// Connects the bridge to the session bus (`address` empty: the user's own),
// replacing an earlier connection. Until it succeeds the calls above only
// keep the callback.
Status kavro_np_connect(const std::string& address = {});

// Drops the connection and ends its thread; the callback stays registered.
void kavro_np_disconnect();

}  // namespace kavro::nowplaying
