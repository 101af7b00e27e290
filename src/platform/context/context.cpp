#include "platform/context/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn::platform {

// The sentinels and the timer are never destroyed: the detached timer thread
// may still fire a deadline while static destructors run at exit.
const Error& Canceled() {
  static const Error* const err = new Error("context canceled");
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* const err = new Error("context deadline exceeded");
  return *err;
}

namespace detail {

struct CancelState;

// One link of a context chain. Plain links carry a value (or nothing, for
// WithoutCancel); cancelable links are CancelState.
struct ContextState : std::enable_shared_from_this<ContextState> {
  virtual ~ContextState() = default;

  std::shared_ptr<ContextState> parent;  // values are looked up through it
  CancelState* owner = nullptr;          // nearest cancelable link, this one included
  std::optional<TimePoint> deadline;     // effective: the earliest on the chain
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

using ChildMap = std::unordered_map<const CancelState*, std::weak_ptr<CancelState>>;
using CallbackMap = std::map<uint64_t, std::function<void()>>;

struct CancelState final : ContextState {
  ~CancelState() override;

  // Where this link is registered as a child; set before it is shared.
  CancelState* parentOwner = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  // Written once under |mu| before |done| turns true; read-only afterwards.
  std::optional<Error> err;
  std::optional<Error> cause;

  ChildMap children;       // guarded by mu; emptied when done
  CallbackMap callbacks;   // guarded by mu; emptied when done
  uint64_t nextCallbackId = 1;

  // Own deadline timer. hasTimer/timerAt/deadlineCause are fixed before the
  // link is shared; timerSeq is guarded by the timer's lock.
  bool hasTimer = false;
  TimePoint timerAt{};
  uint64_t timerSeq = 0;
  std::optional<Error> deadlineCause;
};

namespace {

void CancelNode(const std::shared_ptr<CancelState>& node, const Error& err, const Error& cause);

// One thread for every deadline in the process, started on first use. Entries
// hold weak pointers so a pending deadline never keeps a context alive, and a
// context removes its entry when cancelled or destroyed.
class Timer {
 public:
  static Timer& Get() {
    static Timer* const timer = new Timer;
    return *timer;
  }

  void Add(const std::shared_ptr<CancelState>& node) {
    std::lock_guard lock(mu_);
    node->timerSeq = nextSeq_++;
    auto it = queue_.emplace(Key{node->timerAt, node->timerSeq}, node).first;
    if (!started_) {
      try {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // Out of threads: the entry stays queued and the next Add retries.
        return;
      }
    }
    if (it == queue_.begin()) cv_.notify_one();
  }

  void Remove(CancelState& node) {
    std::lock_guard lock(mu_);
    if (node.timerSeq != 0) queue_.erase(Key{node.timerAt, node.timerSeq});
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      const TimePoint now = Clock::now();
      const TimePoint next = it->first.first;  // a copy: the entry may go while we sleep
      if (next > now) {
        // Bounded wait keeps far-off deadlines clear of clock overflow.
        const TimePoint wake = next - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : next;
        cv_.wait_until(lock, wake);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      if (auto node = weak.lock()) {
        CancelNode(node, DeadlineExceeded(), node->deadlineCause.value_or(DeadlineExceeded()));
      }  // the last reference may drop here, and its destructor takes mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> queue_;
  uint64_t nextSeq_ = 1;
  bool started_ = false;
};

// Marks |node| done and takes what must be told. False when it already was.
bool MarkDone(CancelState& node, const Error& err, const Error& cause, ChildMap& children,
              CallbackMap& callbacks) {
  {
    std::lock_guard lock(node.mu);
    if (node.done.load(std::memory_order_relaxed)) return false;
    node.err = err;
    node.cause = cause;
    node.done.store(true, std::memory_order_release);
    children = std::exchange(node.children, {});
    callbacks = std::exchange(node.callbacks, {});
  }
  node.cv.notify_all();
  return true;
}

void RunCallbacks(CallbackMap& callbacks) noexcept {
  for (auto& [id, fn] : callbacks) fn();
  callbacks.clear();  // captured state is released outside every lock
}

void Unregister(CancelState& node) {
  if (node.parentOwner == nullptr) return;
  CancelState& parent = *node.parentOwner;
  std::lock_guard lock(parent.mu);
  parent.children.erase(&node);
  // A burst of children leaves a large bucket array behind; drop it once idle.
  if (parent.children.empty() && parent.children.bucket_count() > 64) ChildMap().swap(parent.children);
}

// Cancels |root| and everything below it. Iterative, so deep trees cannot
// exhaust the stack; no lock is held while callbacks run.
void CancelNode(const std::shared_ptr<CancelState>& root, const Error& err, const Error& cause) {
  ChildMap children;
  CallbackMap callbacks;
  if (!MarkDone(*root, err, cause, children, callbacks)) return;
  Unregister(*root);
  if (root->hasTimer) Timer::Get().Remove(*root);
  RunCallbacks(callbacks);

  std::vector<std::weak_ptr<CancelState>> pending;
  for (auto& [ptr, weak] : children) pending.push_back(std::move(weak));
  children.clear();
  while (!pending.empty()) {
    std::shared_ptr<CancelState> node = pending.back().lock();
    pending.pop_back();
    if (!node) continue;
    // Its entry in the parent went with the parent's child map.
    if (!MarkDone(*node, err, cause, children, callbacks)) continue;
    if (node->hasTimer) Timer::Get().Remove(*node);
    RunCallbacks(callbacks);
    for (auto& [ptr, weak] : children) pending.push_back(std::move(weak));
    children.clear();
  }
}

}  // namespace

CancelState::~CancelState() {
  // A done link was already unregistered by whoever cancelled it (that thread
  // held a reference, so it cannot still be at it).
  if (!done.load(std::memory_order_acquire)) Unregister(*this);
  // A timer may be added after a concurrent cancel removed nothing; always clear.
  if (hasTimer) Timer::Get().Remove(*this);
}

}  // namespace detail

using detail::CancelState;
using detail::ContextState;

struct ContextFactory {
  static const std::shared_ptr<ContextState>& State(const Context& ctx) { return ctx.state_; }
  static CancelState* Owner(const Context& ctx) { return ctx.state_ ? ctx.state_->owner : nullptr; }
  static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
  static CancelFunc MakeCancel(const std::shared_ptr<CancelState>& state) {
    CancelFunc fn;
    fn.state_ = state;
    return fn;
  }
  static std::shared_ptr<CancelState> Target(const CancelFunc& fn) {
    return std::static_pointer_cast<CancelState>(fn.state_.lock());
  }
};

namespace {

TimePoint SaturatingAdd(TimePoint base, Clock::duration d) {
  if (d > Clock::duration::zero() && d > TimePoint::max() - base) return TimePoint::max();
  return base + d;
}

WithCancelResult NewCancelable(const Context& parent, std::optional<TimePoint> deadline,
                               std::optional<Error> deadlineCause) {
  const std::shared_ptr<ContextState>& up = ContextFactory::State(parent);
  auto node = std::make_shared<CancelState>();
  node->parent = up;
  node->owner = node.get();
  node->deadline = up ? up->deadline : std::nullopt;
  // A parent that ends sooner makes an own timer pointless.
  const bool ownTimer = deadline && (!node->deadline || *deadline < *node->deadline);
  if (ownTimer) {
    node->deadline = deadline;
    node->hasTimer = true;
    node->timerAt = *deadline;
    node->deadlineCause = std::move(deadlineCause);
  }

  if (CancelState* above = up ? up->owner : nullptr) {
    std::lock_guard lock(above->mu);
    if (above->done.load(std::memory_order_relaxed)) {
      node->err = above->err;
      node->cause = above->cause;
      node->done.store(true, std::memory_order_release);
    } else {
      above->children.emplace(node.get(), node);
      node->parentOwner = above;
    }
  }

  if (ownTimer && !node->done.load(std::memory_order_acquire)) {
    if (*deadline <= Clock::now()) {
      detail::CancelNode(node, DeadlineExceeded(), node->deadlineCause.value_or(DeadlineExceeded()));
    } else {
      detail::Timer::Get().Add(node);
    }
  }
  return {ContextFactory::Make(node), ContextFactory::MakeCancel(node)};
}

}  // namespace

Context::Context() = default;

Context::Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

Context Context::Background() { return Context(); }

bool Context::Done() const {
  CancelState* owner = ContextFactory::Owner(*this);
  return owner != nullptr && owner->done.load(std::memory_order_acquire);
}

bool Context::Cancelable() const { return ContextFactory::Owner(*this) != nullptr; }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return ContextFactory::Owner(*this)->err;
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  return ContextFactory::Owner(*this)->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

bool Context::WaitFor(Clock::duration timeout) const {
  CancelState* owner = ContextFactory::Owner(*this);
  if (timeout <= Clock::duration::zero()) return Done();
  if (owner == nullptr) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(owner->mu);
  auto done = [owner] { return owner->done.load(std::memory_order_relaxed); };
  const TimePoint now = Clock::now();
  if (timeout > TimePoint::max() - now) {
    owner->cv.wait(lock, done);
    return true;
  }
  return owner->cv.wait_until(lock, now + timeout, done);
}

void Context::Wait() const {
  CancelState* owner = ContextFactory::Owner(*this);
  if (owner == nullptr) {
    // Never done: block for good, as a wait on it must.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(owner->mu);
  owner->cv.wait(lock, [owner] { return owner->done.load(std::memory_order_relaxed); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  CancelState* owner = ContextFactory::Owner(*this);
  if (owner == nullptr || !fn) return reg;
  {
    std::lock_guard lock(owner->mu);
    if (!owner->done.load(std::memory_order_relaxed)) {
      reg.id_ = owner->nextCallbackId++;
      owner->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = owner->weak_from_this();
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Stop(); }

bool Context::Registration::Stop() {
  const uint64_t id = std::exchange(id_, 0);
  std::shared_ptr<ContextState> state = state_.lock();
  state_.reset();
  if (!state || id == 0) return false;
  auto& node = static_cast<CancelState&>(*state);
  std::function<void()> fn;  // destroyed after the lock is released
  {
    std::lock_guard lock(node.mu);
    auto it = node.callbacks.find(id);
    if (it == node.callbacks.end()) return false;
    fn = std::move(it->second);
    node.callbacks.erase(it);
  }
  return true;
}

const void* Context::findValue(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && s->key != nullptr) return s->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()() const { (*this)(Canceled()); }

void CancelFunc::operator()(const Error& cause) const {
  if (auto node = ContextFactory::Target(*this)) detail::CancelNode(node, Canceled(), cause);
}

WithCancelResult WithCancel(const Context& parent) {
  return NewCancelable(parent, std::nullopt, std::nullopt);
}

WithCancelResult WithDeadline(const Context& parent, TimePoint deadline) {
  return NewCancelable(parent, deadline, std::nullopt);
}

WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout) {
  return NewCancelable(parent, SaturatingAdd(Clock::now(), timeout), std::nullopt);
}

WithCancelResult WithDeadlineCause(const Context& parent, TimePoint deadline, Error cause) {
  return NewCancelable(parent, deadline, std::move(cause));
}

WithCancelResult WithTimeoutCause(const Context& parent, Clock::duration timeout, Error cause) {
  return NewCancelable(parent, SaturatingAdd(Clock::now(), timeout), std::move(cause));
}

Context WithoutCancel(const Context& parent) {
  const std::shared_ptr<ContextState>& up = ContextFactory::State(parent);
  if (!up) return Context();
  auto node = std::make_shared<ContextState>();
  node->parent = up;  // values only: no owner, no deadline
  return ContextFactory::Make(std::move(node));
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const std::shared_ptr<ContextState>& up = ContextFactory::State(parent);
  auto node = std::make_shared<ContextState>();
  node->parent = up;
  node->owner = up ? up->owner : nullptr;
  node->deadline = up ? up->deadline : std::nullopt;
  node->key = key;
  node->value = std::move(value);
  return ContextFactory::Make(std::move(node));
}

namespace detail {

std::size_t ChildCountForTesting(const Context& ctx) {
  CancelState* owner = ContextFactory::Owner(ctx);
  if (owner == nullptr) return 0;
  std::lock_guard lock(owner->mu);
  return owner->children.size();
}

std::size_t PendingTimersForTesting() { return Timer::Get().Pending(); }

}  // namespace detail

}  // namespace quarn::platform
