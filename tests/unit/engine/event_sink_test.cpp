// The observer's rules, cycle by cycle: which samples of the engine state
// turn into which events, and the position record's JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavro-engine/src/events.hpp"

namespace kavro::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes every call as a word, so that a whole transcript reads as a string.
class Transcript : public EventSink {
 public:
  // The two numbers are dropped, so the cases compare the order of calls and nothing about their
  // values.
  void position(double, double) override { out += "position "; }
  void playing() override { out += "playing "; }
  void paused() override { out += "paused "; }
  void ended() override { out += "ended "; }
  // Each word is followed by a space, so a non-empty expected transcript must end in one as well.
  std::string out;
};

TEST(PositionPayload, WritesKeysInOrderAndNonFiniteAsNull) {
  struct Case {
    PositionPayload p;
    const char* json;
  };
  const Case cases[] = {
      {{0.0, kNaN}, R"({"position":0.0,"duration":null})"},
      {{1.5, 240.25}, R"({"position":1.5,"duration":240.25})"},
      {{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
       R"({"position":null,"duration":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p.to_json(), c.json);
}

TEST(ObserverRules, TranscriptOfEngineStates) {
  // These integers just lend their addresses as engine identities. A sample that changes from a to
  // b looks to the observer like a different engine.
  int engine_a = 0, engine_b = 0;
  const void* a = &engine_a;
  const void* b = &engine_b;
  struct Case {
    const char* name;
    // The values in each sample are position, duration, playing, end of stream and engine, in that
    // order.
    std::vector<ObserverSample> samples;  // one per cycle
    const char* transcript;
  };
  // While playing, the end is reached within 0.1 s of a positive duration or at end of stream.
  // With duration 10, position 9.5 gives "position playing", 9.95 gives "position ended", and
  // later cycles at 10 give "position" alone. Moving back re-arms it: 9.95, 9.5, 9.95 ends twice.
  // A NaN position in between does not count as moving back, so 9.95, NaN, 9.95 ends once. A cycle
  // that finds playback stopped sends at most "paused", without a position.
  const Case cases[] = {
      {"loaded, never played", {{0, 10, false, false, a}, {0, 10, false, false, a}}, ""},
      {"play then pause",
       {{0, 10, false, false, a}, {0.25, 10, true, false, a}, {0.5, 10, true, false, a}, {0.5, 10, false, false, a},
        {0.5, 10, false, false, a}},
       "position playing position paused "},
      {"plays to the stated end: ended once",
       {{9.5, 10, true, false, a}, {9.95, 10, true, false, a}, {10, 10, true, false, a}, {10, 10, true, true, a}},
       "position playing position ended position position "},
      {"seek back re-arms",
       {{9.95, 10, true, false, a}, {2, 10, true, false, a}, {9.95, 10, true, false, a}},
       "position playing ended position position ended "},
      {"a seek back of less than a second re-arms too",
       {{9.95, 10, true, false, a}, {9.5, 10, true, false, a}, {9.95, 10, true, false, a}},
       "position playing ended position position ended "},
      {"a seek back into the last tenth of a second ends at once",
       {{10, 10, true, true, a}, {9.95, 10, true, false, a}, {9.97, 10, true, false, a}},
       "position playing ended position ended position "},
      {"staying at the end sends nothing more",
       {{9.95, 10, true, false, a}, {9.95, 10, true, false, a}, {9.99, 10, true, true, a}, {9.99, 10, true, true, a}},
       "position playing ended position position position "},
      {"end of stream before the stated duration (truncated file)",
       {{3, 10, true, false, a}, {4.2, 10, true, true, a}, {4.2, 10, true, true, a}, {4.2, 10, true, true, a}},
       "position playing position ended position position "},
      {"end of stream with an unknown duration", {{3, 0, true, false, a}, {3.5, 0, true, true, a}, {3.5, 0, true, true, a}},
       "position playing position ended position "},
      {"NaN duration never ends", {{3, kNaN, true, false, a}, {1e9, kNaN, true, false, a}},
       "position playing position "},
      {"zero duration without end of stream never ends", {{0, 0, true, false, a}, {5, 0, true, false, a}},
       "position playing position "},
      {"NaN position never ends or re-arms", {{9.95, 10, true, false, a}, {kNaN, 10, true, false, a}, {9.95, 10, true, false, a}},
       "position playing ended position position "},
      {"the end while not playing is a pause, not an end",
       {{9.5, 10, true, false, a}, {10, 10, false, true, a}},
       "position playing paused "},
      {"end of stream cleared by a seek back re-arms a short file",
       {{0.5, 0.5, true, true, a}, {0.1, 0.5, true, false, a}, {0.45, 0.5, true, false, a}},
       "position playing ended position position ended "},
      {"another engine at the end is a new end",
       {{9.95, 10, true, false, a}, {9.95, 10, true, false, b}},
       "position playing ended position ended "},
  };
  for (const Case& c : cases) {
    // The state remembers playing, position and whether the end was sent from one cycle to the
    // next, so each case needs its own; a shared one would swallow the first "playing" of the
    // following case.
    ObserverState state;
    Transcript sink;
    for (const ObserverSample& s : c.samples) state.cycle(s, sink);
    EXPECT_EQ(sink.out, c.transcript) << c.name;
  }
}

}  // namespace
}  // namespace kavro::engine
