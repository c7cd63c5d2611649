#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace brindlex {

class Selectable;

// One thing that a Select may do. Without a source it is never ready.
struct SelectCase {
  Selectable* source = nullptr;
  void* slot = nullptr;  // where a value comes from or goes to
  bool sending = false;

  SelectCase AsCase() const { return *this; }
};

// The case of a context, event, alarm, ticker or channel, or of a pointer to one, which may be
// null.
template <typename Source>
SelectCase CaseOf(Source&& source) {
  if constexpr (requires { source.AsCase(); }) {
    return source.AsCase();
  } else {
    return source ? source->AsCase() : SelectCase{};
  }
}

// Which case a Select took. False if TrySelect found none ready.
class Chosen {
 public:
  Chosen() = default;
  Chosen(const Selectable* source, size_t index) : source_(source), index_(index) {}

  explicit operator bool() const { return source_ != nullptr; }

  template <typename Source>
  bool Is(Source&& source) const {
    return source_ != nullptr && source_ == CaseOf(source).source;
  }

  // The position of the case among the arguments.
  size_t index() const { return index_; }

 private:
  const Selectable* source_ = nullptr;
  size_t index_ = 0;
};

// What a thread can wait for. It must outlive every Select that names it.
class Selectable {
 public:
  static constexpr size_t kMaxCases = 16;

  Selectable(const Selectable&) = delete;
  Selectable& operator=(const Selectable&) = delete;

  // Select and TrySelect for a list of cases made at run time.
  static Chosen Choose(std::span<const SelectCase> cases, bool wait);

 protected:
  Selectable() = default;
  virtual ~Selectable() = default;

  // Performs `operation` if that needs no waiting. Called with `mutex_` held.
  virtual bool TryLocked(const SelectCase& operation) = 0;

  // Makes this source the choice of the Select that has waited longest to send, or to receive, and
  // returns its case; null if there is none. That Select does not return before `mutex_`, which the
  // caller holds, is released, so the caller can still complete the operation through the slot.
  const SelectCase* WakeOneLocked(bool sending);
  void WakeAllLocked();

  mutable std::mutex mutex_;

 private:
  class Selection;
  struct Waiter {
    Selection* selection;
    const SelectCase* operation;
  };

  std::vector<Waiter> waiters_;
};

// Waits until one of the cases can go ahead and performs that one alone. Among several that are
// ready it picks at random, so none starves.
//
//   std::optional<Command> command;
//   const Chosen chosen = Select(ctx, ticker, commands.Receiving(command));
//   if (chosen.Is(ctx)) return ctx.Err();
//   if (command) Serve(*command);
template <typename... Sources>
Chosen Select(Sources&&... sources) {
  const std::array cases{CaseOf(sources)...};
  return Selectable::Choose(cases, /*wait=*/true);
}

// As Select, but returns a false Chosen instead of waiting.
template <typename... Sources>
Chosen TrySelect(Sources&&... sources) {
  const std::array cases{CaseOf(sources)...};
  return Selectable::Choose(cases, /*wait=*/false);
}

// Something that happens once and then stays so. Safe on any thread.
class Event final : public Selectable {
 public:
  Event() = default;
  ~Event() override = default;

  // Wakes everyone who waits, now or later. Returns whether this call was the first.
  bool Set();
  bool IsSet() const;
  void Wait() const { Select(*this); }

  // Waiting changes nothing that a user of the event can see.
  SelectCase AsCase() const { return {.source = const_cast<Event*>(this)}; }

 private:
  bool TryLocked(const SelectCase& /*operation*/) override { return set_; }

  bool set_ = false;
};

}  // namespace brindlex
