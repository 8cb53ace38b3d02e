#pragma once
// The fixed table of every command a page may call: its name, whether it runs on the main
// thread or as a task, and what the dispatcher takes for it before its handler runs.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace vt::shell::commands {

enum class Kind : std::uint8_t {
  Sync,   // runs on the main thread inside the dispatch call
  Async,  // runs detached on the async runtime
};

// The JSON form a named argument must have. The words in the comments are the ones a type
// error names after "expected".
enum class ArgType : std::uint8_t {
  Text,      // "a string"
  Bool,      // "a boolean"
  U16,       // "u16": a whole number 0..65535
  U32,       // "u32"
  U64,       // "u64"
  Number,    // "f64": any JSON number
  List,      // "a sequence": any JSON array
  ByteList,  // "a sequence" of "u8" elements (whole numbers 0..255)
  TextList,  // "a sequence" of "a string" elements
  Record,    // "struct <record>": an object (or an array read by position); its members are the
             // handler's to read
  Any,       // any JSON value, null included
};

struct Arg {
  std::string_view key;  // the payload member, exactly as the page writes it
  ArgType type = ArgType::Any;
  bool optional = false;        // a missing member or null gives no value
  std::string_view record = {};  // for Record: the record's type name
};

// A managed state a handler takes: the parameter name (only used in the error text) and the
// state's type name (`kStateName` of the state type).
struct StateArg {
  std::string_view param;
  std::string_view state;
};

// A small fixed-capacity list that can be written as a braced list in a constant table.
template <class T, std::size_t N>
class FixedList {
 public:
  constexpr FixedList() = default;
  constexpr FixedList(std::initializer_list<T> items) {
    if (items.size() > N) throw "too many entries";  // a compile-time error in the table
    for (const T& t : items) items_[size_++] = t;
  }
  constexpr const T* begin() const { return items_; }
  constexpr const T* end() const { return items_ + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  T items_[N] = {};
  std::size_t size_ = 0;
};

struct Command {
  std::string_view name;
  Kind kind = Kind::Sync;
  bool caller = false;      // takes the calling window
  bool inline_arm = false;  // one of the five commands the dispatcher carries itself
  bool raw_body = false;    // takes the raw body and its x-vt- headers instead of named arguments
  // A raw body still arriving reaches the handler as it comes (Call::incoming); any other
  // command gets it whole in Call::body.
  bool streamed = false;
  // An asynchronous command that only hands its work on and never waits: it runs on the
  // dispatching thread, where the hop to a task thread would be most of its cost, and it alone
  // may come over a page's channel.
  bool in_place = false;
  FixedList<StateArg, 3> states = {};
  FixedList<Arg, 4> args = {};  // named arguments in declared order
  FixedList<std::string_view, 4> headers = {};  // x-vt- headers a raw-body command reads
  // The longest raw body the command takes (0: as long as an arena carries), and its answer to
  // a longer one. Checked from the body's length before any of it is read.
  std::uint64_t body_limit = 0;
  std::string_view too_large = {};
  // The libraries loaded on first use (platform/library_gate.h) that the command's work can be
  // the first to call into. Each has its feature's check before that call; a missing one is
  // that feature's error. The missing-library test calls every command listed here.
  FixedList<std::string_view, 4> libraries = {};
};

inline constexpr std::size_t kCommandCount = 127;
inline constexpr std::size_t kMinNameLength = 7;
inline constexpr std::size_t kMaxNameLength = 24;

// The command of exactly this name (no case folding, no trimming), or nullptr.
const Command* find(std::string_view name);
// Every command, in the table's order (by subsystem).
std::span<const Command> all();
// The position of a command in all().
std::size_t index_of(const Command& command);

}  // namespace vt::shell::commands
