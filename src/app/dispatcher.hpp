// The command dispatcher: the one way from a page's request to a command
// function. A request names a command and carries a JSON object of arguments;
// the dispatcher finds the command by exact name, takes its parameters one by
// one in declaration order (JSON arguments by key, shared objects by type, the
// application handle), runs it on the main loop (synchronous commands) or on
// the task runtime (asynchronous ones) and sends exactly one reply: the result
// as JSON, or a plain error text.
//
// A domain file declares its commands in one table:
//
//   const CommandDef kThings[] = {
//       command<&thing_rename>("thing_rename", CommandMode::Sync,
//                              Arg<int64_t>{"thingId"}, Arg<std::string>{"name"},
//                              State<LibraryDb>{"db"}),
//   };
//
// and the function is `Result<R> thing_rename(int64_t, std::string, std::shared_ptr<LibraryDb>)`
// (or returns R, Status or void). Optional arguments are Arg<std::optional<T>>;
// the application handle is the parameter kApp.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell/json_text.hpp"
#include "platform/shell/reply_budget.hpp"
#include "src/app/app_handle.hpp"
#include "src/app/wire/wire_name.hpp"
#include "src/common/result.hpp"

namespace kavro::app {

using json = nlohmann::ordered_json;

enum class CommandMode { Sync, Async };

// A raw byte payload in place of the argument object.
struct RawBytes {
  std::string bytes;
};
using CommandArgs = std::variant<json, RawBytes>;

// A command may return its value as JSON text already written (RawJson): a
// long list then goes to the page without a JSON value built in between.
using shell::RawJson;
using shell::ReplyValue;
using CommandReply = Result<ReplyValue>;

// A reply with its value as a JSON value (text is parsed), for callers inside
// the program and tests that look into the value.
Result<json> reply_as_json(CommandReply reply);

// Sends the reply of one request. Copies share one state: the first call is
// sent, later ones are ignored, and a request whose every copy is dropped
// unanswered is answered with an error, so that no page waits for ever.
class Responder {
 public:
  using Send = std::function<void(CommandReply)>;
  explicit Responder(Send send);
  void operator()(CommandReply reply) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandRequest {
  std::string name;
  CommandArgs args;
  Responder respond;
  // Who sent it (a page's connection); 0 for callers inside the program.
  // Synchronous commands of different sources take turns on the main loop.
  uint64_t source = 0;
  // The sender's replies still waiting to go out (none for callers inside
  // the program): the command starts only once they are under its bound, so
  // a page that reads nothing is not served reply after reply.
  std::shared_ptr<shell::ReplyBudget> budget = nullptr;
};

// What a command's parameters are taken from.
struct CallContext {
  std::string_view name;
  const CommandArgs& args;
  const AppHandle& app;
};

using CommandBody = std::function<CommandReply(const CallContext&)>;
// A body that answers later, from any thread, through the responder: a
// command whose work waits on the network holds no thread while it waits.
using DeferredBody = std::function<void(const CallContext&, const Responder&)>;

// One JSON argument of a command as the page sends it: its key, its wire
// type in the page's words ("number", "string", "boolean", "string[]",
// "unknown") and whether it may be left out. The wire contract test holds
// these against the schema the page is typed from.
struct ArgSpec {
  std::string_view key;
  std::string_view type;
  bool optional = false;
};

struct CommandDef {
  std::string_view name;
  CommandMode mode;
  CommandBody body;
  std::vector<ArgSpec> args;
  DeferredBody deferred = {};  // set instead of `body` by deferred_command
  // The reply's wire type in the page's words ("number | null",
  // "TrackRow[]", "unknown"), from the function's return type; the wire
  // contract test holds it against the schema.
  std::string reply = "unknown";
};

// The command with its reply's wire type given by hand: for a reply written
// as text already (RawJson).
inline CommandDef with_reply(CommandDef def, std::string_view type) {
  def.reply = std::string(type);
  return def;
}

// ---------------------------------------------------------------------------
// Parameter kinds

// A JSON argument under `key` (lower camel case). T is the value kind;
// std::optional<T> makes it optional (a missing key or null gives none).
template <class T>
struct Arg {
  std::string_view key;
};

// A shared object of the registry, by type; `key` names it in the error text
// ("player", "db", "watcher", ...).
template <class T>
struct State {
  std::string_view key;
};

// The application handle; always there.
struct AppParam {};
inline constexpr AppParam kApp{};

// ---------------------------------------------------------------------------
// Value kinds: how one JSON value becomes a parameter value. A record type
// becomes a value kind by specialising ValueKind with a
// `static Result<T> take(const json&)` that reports a mismatch the same way.

namespace detail {

// The JSON reader's words for a value it was given: `string "44100"`,
// `integer `-1``, `floating point `2.5``, `map`, `sequence`, ...
std::string describe(const json& value);

inline Error invalid_type(const json& value, std::string_view expected) {
  return err(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}
inline Error invalid_value(const json& value, std::string_view expected) {
  return err(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, int8_t>) return "i8";
  if constexpr (std::is_same_v<T, int16_t>) return "i16";
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
}

}  // namespace detail

template <class T, class Enable = void>
struct ValueKind;

template <>
struct ValueKind<bool> {
  static Result<bool> take(const json& v) {
    if (!v.is_boolean()) return detail::invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct ValueKind<std::string> {
  static Result<std::string> take(const json& v) {
    if (!v.is_string()) return detail::invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

// Integers: an integral JSON number within the type's range; a fraction, a
// string or null is refused.
template <class T>
struct ValueKind<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> take(const json& v) {
    constexpr std::string_view name = detail::integer_name<T>();
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return detail::invalid_value(v, name);
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // A value built in code may hold a non-negative number as signed.
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return detail::invalid_value(v, name);
        }
        return static_cast<T>(i);
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return detail::invalid_value(v, name);
        }
        return static_cast<T>(i);
      }
    }
    return detail::invalid_type(v, name);
  }
};

// Floating point: any JSON number, integral or not.
template <class T>
struct ValueKind<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T> take(const json& v) {
    if (!v.is_number()) return detail::invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64");
    return static_cast<T>(v.get<double>());
  }
};

// A list: an array whose every element has the element's kind.
template <class T>
struct ValueKind<std::vector<T>> {
  static Result<std::vector<T>> take(const json& v) {
    if (!v.is_array()) return detail::invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const json& element : v) {
      auto e = ValueKind<T>::take(element);
      if (!e) return std::move(e).take_error();
      out.push_back(std::move(e).value());
    }
    return out;
  }
};

// Any JSON value, as it came.
template <>
struct ValueKind<json> {
  static Result<json> take(const json& v) { return v; }
};

// ---------------------------------------------------------------------------
// Taking parameters

namespace detail {

template <class T>
struct is_vector_of_number : std::false_type {};
template <class T>
struct is_vector_of_number<std::vector<T>>
    : std::bool_constant<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>> {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using value_type = T;
};

Error missing_key(std::string_view name, std::string_view key);
Error invalid_args(std::string_view name, std::string_view key, const std::string& why);
Error bytes_payload(std::string_view name, std::string_view key);
Error state_not_managed(std::string_view name, std::string_view key);

// The member `key` of the argument object, or null when there is none (or no
// object).
const json* member(const CallContext& c, std::string_view key);

}  // namespace detail

template <class T>
Result<T> take(const Arg<T>& param, const CallContext& c) {
  if (std::holds_alternative<RawBytes>(c.args)) return detail::bytes_payload(c.name, param.key);
  const json* v = detail::member(c, param.key);
  if constexpr (detail::is_optional<T>::value) {
    using Inner = typename detail::is_optional<T>::value_type;
    if (v == nullptr || v->is_null()) return T{std::nullopt};
    auto taken = ValueKind<Inner>::take(*v);
    if (!taken) return detail::invalid_args(c.name, param.key, taken.error());
    return T{std::move(taken).value()};
  } else {
    if (v == nullptr) return detail::missing_key(c.name, param.key);
    auto taken = ValueKind<T>::take(*v);
    if (!taken) return detail::invalid_args(c.name, param.key, taken.error());
    return taken;
  }
}

template <class T>
Result<std::shared_ptr<T>> take(const State<T>& param, const CallContext& c) {
  auto object = c.app.state().get<T>();
  if (!object) return detail::state_not_managed(c.name, param.key);
  return object;
}

inline Result<AppHandle> take(AppParam, const CallContext& c) { return c.app; }

// ---------------------------------------------------------------------------
// Encoding results

// JSON of a command's value. Records supply nlohmann's to_json, writing every
// field in their order (an absent optional as null).
template <class T>
json encode(const T& value) {
  if constexpr (detail::is_optional<T>::value) {
    return value ? encode(*value) : json(nullptr);
  } else {
    return json(value);
  }
}

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class T>
ReplyValue reply_value(T&& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, RawJson>) {
    return ReplyValue(std::in_place_type<RawJson>, std::forward<T>(value));
  } else {
    return ReplyValue(encode(value));
  }
}

// By value: a caller's lvalue is copied, never moved from behind its back.
template <class R>
CommandReply to_reply(R r) {
  using V = R;
  if constexpr (std::is_same_v<V, Status>) {
    if (!r) return std::move(r).take_error();
    return ReplyValue(json(nullptr));
  } else if constexpr (is_result<V>::value) {
    if (!r) return std::move(r).take_error();
    return reply_value(std::move(r).value());
  } else {
    return reply_value(std::move(r));
  }
}

template <auto Fn, class Taken>
CommandReply call_with(const CallContext&, Taken taken) {
  using R = decltype(std::apply(Fn, std::move(taken)));
  if constexpr (std::is_void_v<R>) {
    std::apply(Fn, std::move(taken));
    return ReplyValue(json(nullptr));
  } else {
    return to_reply(std::apply(Fn, std::move(taken)));
  }
}

// Takes the parameters in order; the first that cannot be taken ends the
// request with its text and the function is not called.
template <auto Fn, class Taken, class P, class... Rest>
CommandReply call_with(const CallContext& c, Taken taken, const P& param, const Rest&... rest) {
  auto value = take(param, c);
  if (!value) return std::move(value).take_error();
  return call_with<Fn>(
      c, std::tuple_cat(std::move(taken), std::make_tuple(std::move(value).value())), rest...);
}

}  // namespace detail

namespace detail {

// The page's name for a value kind; a record with its own ValueKind is
// "unknown" to the contract (the command checks it when it takes it).
template <class T>
constexpr std::string_view wire_type() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "string[]";
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    return "boolean[]";
  } else if constexpr (is_vector_of_number<T>::value) {
    return "number[]";
  } else {
    return "unknown";
  }
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using value_type = T;
};
template <class T>
struct result_value {
  using type = T;
};
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
template <class F>
struct fn_return;
template <class R, class... A>
struct fn_return<R (*)(A...)> {
  using type = R;
};
template <class T, class = void>
struct has_wire_name : std::false_type {};
template <class T>
struct has_wire_name<T, std::void_t<decltype(WireName<T>::name)>> : std::true_type {};

// The page's name for what a command returns.
template <class R>
std::string reply_type() {
  using T = typename result_value<R>::type;
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else if constexpr (is_optional<T>::value) {
    const std::string inner = reply_type<typename is_optional<T>::value_type>();
    return inner == "unknown" ? inner : inner + " | null";
  } else if constexpr (is_vector<T>::value) {
    const std::string inner = reply_type<typename is_vector<T>::value_type>();
    return inner.find(' ') == std::string::npos ? inner + "[]" : "(" + inner + ")[]";
  } else if constexpr (has_wire_name<T>::value) {
    return std::string(WireName<T>::name);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else {
    return "unknown";
  }
}

template <class T>
void add_arg_spec(std::vector<ArgSpec>& out, const Arg<T>& param) {
  if constexpr (is_optional<T>::value) {
    out.push_back({param.key, wire_type<typename is_optional<T>::value_type>(), true});
  } else {
    out.push_back({param.key, wire_type<T>(), false});
  }
}
template <class P>
void add_arg_spec(std::vector<ArgSpec>&, const P&) {}

}  // namespace detail

template <auto Fn, class... Params>
CommandDef command(std::string_view name, CommandMode mode, Params... params) {
  std::vector<ArgSpec> args;
  (detail::add_arg_spec(args, params), ...);
  CommandDef def{name, mode,
                 [params...](const CallContext& c) -> CommandReply {
                   return detail::call_with<Fn>(c, std::tuple<>{}, params...);
                 },
                 std::move(args)};
  def.reply = detail::reply_type<typename detail::fn_return<decltype(Fn)>::type>();
  return def;
}

// The responder of a deferred command, holding the type of its reply: it
// takes only a result of that type, and the command's table derives the
// reply's wire type from it as it does from a function's return type.
template <class T>
class ReplyTo {
 public:
  explicit ReplyTo(Responder respond) : respond_(std::move(respond)) {}
  void operator()(Result<T> result) const { respond_(detail::to_reply(std::move(result))); }

 private:
  Responder respond_;
};

// An asynchronous command that answers through its last parameter, a
// ReplyTo<T>, when its work is done (see DeferredBody):
//
//   void thing_fetch(int64_t id, AppHandle app, ReplyTo<Thing> respond);
//   deferred_command<&thing_fetch>("thing_fetch", Arg<int64_t>{"thingId"}, kApp)
namespace detail {

template <class F>
struct deferred_reply;
template <class... A>
struct deferred_reply<void (*)(A...)> {
  using last = std::decay_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>;
};
template <class R>
struct reply_to_value;
template <class T>
struct reply_to_value<ReplyTo<T>> {
  using type = T;
};
// The value type a deferred command's last parameter, a ReplyTo<T>, answers with.
template <auto Fn>
using deferred_value_t = typename reply_to_value<typename deferred_reply<decltype(Fn)>::last>::type;

template <auto Fn, class Taken>
void defer_with(const CallContext&, const Responder& respond, Taken taken) {
  std::apply(Fn, std::tuple_cat(std::move(taken),
                                std::make_tuple(ReplyTo<deferred_value_t<Fn>>(respond))));
}

template <auto Fn, class Taken, class P, class... Rest>
void defer_with(const CallContext& c, const Responder& respond, Taken taken, const P& param,
                const Rest&... rest) {
  auto value = take(param, c);
  if (!value) return respond(std::move(value).take_error());
  defer_with<Fn>(c, respond,
                 std::tuple_cat(std::move(taken), std::make_tuple(std::move(value).value())),
                 rest...);
}

}  // namespace detail

template <auto Fn, class... Params>
CommandDef deferred_command(std::string_view name, Params... params) {
  std::vector<ArgSpec> args;
  (detail::add_arg_spec(args, params), ...);
  CommandDef def{name, CommandMode::Async, nullptr, std::move(args)};
  def.deferred = [params...](const CallContext& c, const Responder& respond) {
    detail::defer_with<Fn>(c, respond, std::tuple<>{}, params...);
  };
  def.reply = detail::reply_type<detail::deferred_value_t<Fn>>();
  return def;
}

// ---------------------------------------------------------------------------

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle app);

  // Adds a table of commands. Refuses (and adds nothing of the table) a name
  // already registered or longer than the longest a name may be.
  Status add(std::span<const CommandDef> commands);

  // True when `request.name` is a registered command: the dispatcher then
  // takes the request and replies, now or later. False when it is not: the
  // request is left untouched for the caller to answer
  // ("Command {name} not found").
  bool dispatch_command(CommandRequest& request);

  // Looks the name up without dispatching.
  bool has(std::string_view name) const;

  static constexpr size_t kMaxNameBytes = 64;

 private:
  const CommandDef* find(std::string_view name) const;
  void run(const CommandDef& def, CommandRequest request);
  void start_task(const std::shared_ptr<shell::ReplyBudget>& budget, std::function<void()> work);

  AppHandle app_;
  // Synchronous work waiting for the main loop, one queue per source.
  struct SyncTurns;
  std::shared_ptr<SyncTurns> turns_;
  // Commands by name length, so that a length no command has costs nothing.
  // A deque keeps every entry where it is while requests refer to it.
  std::deque<CommandDef> by_length_[kMaxNameBytes + 1];
};

}  // namespace kavro::app
