#include "common/core/manager/zepra_auth_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/qzt.hpp"
#include "common/util/http_request/sign_in.hpp"
#include "common/util/http_request/zepra_auth.hpp"

namespace zepra::common {
namespace {

log::Logger& core_logger() { return log::get_logger(CORE_LOGGER_NAME); }

// Passes of the refresh thread whose sleeps are taken as one wait at most.
constexpr std::int64_t MAX_BATCHED_PASSES = 1'000'000;

template <typename Value>
RetryOptions<AuthManagerResult, Value> options_of(int attempts, AuthManagerResult error,
                                                  AuthManagerResult exceeded,
                                                  AuthManagerResult cannot_retry,
                                                  bool check_value) {
  RetryOptions<AuthManagerResult, Value> options{.max_retry_count = attempts,
                                                 .result_ok = AuthManagerResult::OK,
                                                 .result_error = error,
                                                 .result_if_exceeded = exceeded,
                                                 .result_cannot_retry = cannot_retry};
  if (check_value) options.value_checker_callback = value_present<Value>;
  return options;
}

RetryTiming complete(RetryTiming timing) {
  const RetryTiming& defaults = default_retry_timing();
  if (!timing.sleep) timing.sleep = defaults.sleep;
  if (!timing.uniform) timing.uniform = defaults.uniform;
  return timing;
}

}  // namespace

// Splits the time into whole days and a non-negative rest written as a clock: 90,061,500,000 µs
// gives "1 day, 1:01:01.500000".
std::string format_time_delta(std::chrono::microseconds delta) {
  constexpr std::int64_t US_PER_DAY = 86'400'000'000;
  const std::int64_t total = delta.count();
  std::int64_t days = total / US_PER_DAY;
  std::int64_t rest = total % US_PER_DAY;
  // Division rounds towards zero, so a negative time leaves a negative rest, and one day is moved
  // over. For -1 s, `days` goes from 0 to -1 and the rest becomes 86,399 s, giving "-1 day,
  // 23:59:59".
  if (rest < 0) {
    rest += US_PER_DAY;
    --days;
  }
  const std::int64_t micros = rest % 1'000'000;
  const std::int64_t seconds = rest / 1'000'000;
  char clock[64];
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  std::string out;
  if (days != 0) {
    out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
  }
  out += clock;
  if (micros != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    out += fraction;
  }
  return out;
}

RefreshSchedule refresh_schedule_for(double lifetime_seconds) noexcept {
  constexpr double SHORTEST_THRESHOLD = 0.2;
  const double threshold = lifetime_seconds >= LONG_TOKEN_LIFETIME_SEC
                               ? DEFAULT_REFRESH_TOKEN_THRESHOLD_SEC
                               : std::max(lifetime_seconds, SHORTEST_THRESHOLD);
  // Half the threshold: the pass total reaches it after one sleep (halving
  // and doubling are exact), so a check follows every sleep.
  return {.check_interval_seconds = threshold / 2, .threshold_seconds = threshold};
}

// A started refresh thread: `ended` is set when its function has returned
// everything it holds except its own shared ownership.
struct ZEPRAAuthProvider::RefreshThread {
  ManualResetEvent ended;
};

// Members are initialised in declaration order, so `retry_timing_` has to read `timing_.retry`:
// the `timing` parameter has been moved from by then.
ZEPRAAuthProvider::ZEPRAAuthProvider(ZEPRAEnv env, std::string caller_id, int api_max_retry_count,
                                     std::string policy_group, std::string language_code,
                                     std::string nation_code,
                                     std::shared_ptr<const ZEPRAUserAccessToken> access_token,
                                     std::shared_ptr<const ZEPRAUserRefreshToken> refresh_token,
                                     std::optional<std::string> user_id,
                                     std::optional<MaskedStr> user_pw, AuthTiming timing)
    : env_(env),
      caller_id_(std::move(caller_id)),
      api_max_retry_count_(api_max_retry_count),
      policy_group_(std::move(policy_group)),
      language_code_(std::move(language_code)),
      nation_code_(std::move(nation_code)),
      user_id_(std::move(user_id)),
      user_pw_(user_pw ? std::optional<MaskedStr>(MaskedStr(*user_pw, MaskOptions{}))
                       : std::nullopt),
      timing_(std::move(timing)),
      retry_timing_(complete(timing_.retry)),
      access_token_(std::move(access_token)),
      refresh_token_(std::move(refresh_token)) {
  // Either pair is enough. With tokens only, the refresh thread can run but `sign_in` returns an
  // invalid-parameter result.
  if (!can_sign_in_out() && !can_refresh_token()) {
    throw ValueError(
        "Invalid arguments: a user id and a password, or an access token and a refresh token, "
        "are required");
  }
}

ZEPRAAuthProvider::~ZEPRAAuthProvider() = default;

std::shared_ptr<const ZEPRAUserAccessToken> ZEPRAAuthProvider::access_token() const noexcept {
  return access_token_.load();
}
std::shared_ptr<const ZEPRAUserRefreshToken> ZEPRAAuthProvider::refresh_token() const noexcept {
  return refresh_token_.load();
}
std::shared_ptr<const QZTInfo> ZEPRAAuthProvider::qzt_info() const noexcept {
  return qzt_info_.load();
}
bool ZEPRAAuthProvider::is_signed_in() const noexcept { return signed_in_.load(); }

bool ZEPRAAuthProvider::can_sign_in_out() const noexcept {
  return user_id_ && !user_id_->empty() && user_pw_ && !user_pw_->empty();
}

// Sign-out clears only the access token, which is enough to make this false until a new access
// token is stored.
bool ZEPRAAuthProvider::can_refresh_token() const noexcept {
  return access_token_.load() != nullptr && refresh_token_.load() != nullptr;
}

RetryOptions<AuthManagerResult, SignInInfo> ZEPRAAuthProvider::sign_in_retry_options() const {
  return options_of<SignInInfo>(api_max_retry_count_, AuthManagerResult::SIGN_IN_FAILED,
                                AuthManagerResult::SIGN_IN_RETRY_COUNT_EXCEEDED,
                                AuthManagerResult::SIGN_IN_CANNOT_RETRY_REQUEST, true);
}

RetryOptions<AuthManagerResult, SignInInfo> ZEPRAAuthProvider::refresh_retry_options() const {
  return options_of<SignInInfo>(api_max_retry_count_, AuthManagerResult::REFRESH_TOKEN_FAILED,
                                AuthManagerResult::REFRESH_TOKEN_RETRY_COUNT_EXCEEDED,
                                AuthManagerResult::REFRESH_TOKEN_CANNOT_RETRY_REQUEST, true);
}

// `expires_in()` is taken as milliseconds: 1,500 becomes 1,500,000 µs, so the token expires 1.5 s
// from now. The info must hold an access token, since it is dereferenced here.
std::shared_ptr<const ZEPRAUserAccessToken> ZEPRAAuthProvider::new_access_token(
    const SignInInfo& info) const {
  const auto lifetime = std::chrono::microseconds(std::llround(info.expires_in() * 1000.0));
  return std::make_shared<const ZEPRAUserAccessToken>(
      static_cast<const MaskedStr&>(*info.access_token()),
      ZEPRAUserAccessToken::ExpireAt(now() + lifetime), timing_.clock);
}

// Called with the data lock held, when no policy is stored yet. The record is stored only on OK,
// so the next caller asks again after a failure; once stored, it is kept even across a sign-out.
AuthManagerResult ZEPRAAuthProvider::get_qzt_info() {
  const auto [result, record] = call_zumbra_api_with_retry(
      "http_qzt_get_client_policy",
      [](ZEPRAEnv env, const std::string& group, const std::string& language,
         const std::string& nation) {
        return http_qzt_get_client_policy(env, group, language, nation);
      },
      std::tuple<ZEPRAEnv, std::string, std::string, std::string>(env_, policy_group_,
                                                                  language_code_, nation_code_),
      options_of<QZTInfo>(api_max_retry_count_, AuthManagerResult::GET_QZT_INFO_FAILED,
                          AuthManagerResult::GET_QZT_INFO_RETRY_COUNT_EXCEEDED,
                          AuthManagerResult::GET_QZT_INFO_CANNOT_RETRY_REQUEST, true),
      retry_timing_);
  if (result != AuthManagerResult::OK) {
    core_logger().warning("Failed to get QZT info: result is `" + name_of(result) + "`.");
    return result;
  }
  qzt_info_.store(std::make_shared<const QZTInfo>(*record));
  return AuthManagerResult::OK;
}

// Holds the data lock through the HTTP calls and their retries, so a sign-out or a thread start
// waits until it is done. Exceptions are turned into a result code.
AuthManagerResult ZEPRAAuthProvider::sign_in() {
  std::lock_guard lock(data_lock_);
  try {
    if (signed_in_.load()) {
      core_logger().warning("Already signed in with `" + user_id_.value_or("") + "`.");
      return AuthManagerResult::SIGN_IN_ALREADY_SIGNED_IN;
    }
    if (!can_sign_in_out()) {
      core_logger().warning("Failed to sign in: invalid parameter.");
      return AuthManagerResult::SIGN_IN_INVALID_PARAMETER;
    }
    if (qzt_info_.load() == nullptr) {
      if (const AuthManagerResult result = get_qzt_info(); result != AuthManagerResult::OK) {
        return result;
      }
    }
    auto [result, info] = call_sign_in_api();
    if (result != AuthManagerResult::OK || !info) {
      if (result == AuthManagerResult::OK) result = AuthManagerResult::SIGN_IN_CANNOT_RETRY_REQUEST;
      core_logger().warning("Failed to sign in: result is `" + name_of(result) + "`.");
      return result;
    }
    // A refresh that read the counter before this step will drop its pair.
    session_generation_.fetch_add(1);
    access_token_.store(new_access_token(*info));
    refresh_token_.store(info->refresh_token());
    transaction_id_ = info->transaction_id();
    // Set last, so a reader without the lock that sees true after this sign-in finds the new
    // tokens already stored.
    signed_in_.store(true);
    return AuthManagerResult::OK;
  } catch (...) {
    core_logger().error("Failed to sign in: " + describe_current_exception());
    return AuthManagerResult::SIGN_IN_FAILED;
  }
}

// Clears the session only when the call returns OK; after a failure everything stays in place and
// sign-out can be tried again.
AuthManagerResult ZEPRAAuthProvider::sign_out() {
  std::lock_guard lock(data_lock_);
  try {
    // Only `sign_in` sets this flag, so a provider that was merely given tokens counts as signed
    // out here, even while its refresh thread runs.
    if (!signed_in_.load()) {
      core_logger().warning("Not signed in.");
      return AuthManagerResult::SIGN_OUT_ALREADY_SIGNED_OUT;
    }
    const auto token = access_token_.load();
    if (!can_sign_in_out() || token == nullptr || !transaction_id_) {
      core_logger().warning("Failed to sign out: invalid parameter.");
      return AuthManagerResult::SIGN_OUT_INVALID_PARAMETER;
    }
    const auto [result, nothing] = call_zumbra_api_with_retry(
        "http_user_sign_out", http_user_sign_out,
        std::tuple<ZEPRAEnv, ZEPRAUserAccessToken, std::string, SessionType>(
            env_, *token, *transaction_id_, SessionType::CURRENT),
        options_of<std::monostate>(api_max_retry_count_, AuthManagerResult::SIGN_OUT_FAILED,
                                   AuthManagerResult::SIGN_OUT_RETRY_COUNT_EXCEEDED,
                                   AuthManagerResult::SIGN_OUT_CANNOT_RETRY_REQUEST, false),
        retry_timing_);
    if (result == AuthManagerResult::OK) {
      // With the access token gone, a running refresh thread ends at its next token check, unless
      // a new sign-in has stored one by then.
      session_generation_.fetch_add(1);
      access_token_.store(nullptr);
      transaction_id_.reset();
      signed_in_.store(false);
    }
    return result;
  } catch (...) {
    core_logger().error("Failed to sign out: " + describe_current_exception());
    return AuthManagerResult::SIGN_OUT_FAILED;
  }
}

bool ZEPRAAuthProvider::is_refresh_token_thread_running() const {
  std::lock_guard lock(data_lock_);
  return refresh_thread_ && !refresh_thread_->ended.is_set();
}

// Needs a token pair but no sign-in, so a provider built from tokens alone can use it.
AuthManagerResult ZEPRAAuthProvider::start_refresh_token_thread(double check_interval_seconds,
                                                                double threshold_seconds) {
  std::lock_guard lock(data_lock_);
  try {
    if (refresh_thread_ && !refresh_thread_->ended.is_set()) {
      core_logger().warning("Failed to start refresh token thread: already running.");
      return AuthManagerResult::REFRESH_TOKEN_THREAD_ALREADY_RUNNING;
    }
    if (!can_refresh_token()) {
      core_logger().warning("Failed to start refresh token thread: invalid parameter.");
      return AuthManagerResult::REFRESH_TOKEN_INVALID_PARAMETER;
    }
    if (qzt_info_.load() == nullptr) {
      if (const AuthManagerResult result = get_qzt_info(); result != AuthManagerResult::OK) {
        return result;
      }
    }
    auto record = std::make_shared<RefreshThread>();
    // An earlier thread leaves the event set when it ends; without the reset the new loop would
    // end before its first pass.
    stop_event_.reset();
    // Detached, so that it never holds up the end of the process; it keeps the
    // provider alive until it ends.
    std::thread([self = shared_from_this(), record, check_interval_seconds, threshold_seconds] {
      self->periodically_refresh_token(check_interval_seconds, threshold_seconds);
      record->ended.set();
    }).detach();
    // Stored only once the thread exists, so a failed creation does not leave a record whose
    // `ended` is never set.
    refresh_thread_ = std::move(record);
    return AuthManagerResult::OK;
  } catch (...) {
    core_logger().error("Failed to start refresh token thread: " + describe_current_exception());
    return AuthManagerResult::UNEXPECTED_ERROR;
  }
}

AuthManagerResult ZEPRAAuthProvider::start_refresh_token_thread_in_time() {
  double lifetime = 0;
  if (const auto token = access_token_.load()) {
    lifetime = std::chrono::duration<double>(token->expired_at() - now()).count();
  }
  const RefreshSchedule schedule = refresh_schedule_for(lifetime);
  return start_refresh_token_thread(schedule.check_interval_seconds, schedule.threshold_seconds);
}

// Must not be called on the refresh thread itself, for example from the sleep hook: it would wait
// for its own end.
void ZEPRAAuthProvider::stop_refresh_token_thread() {
  std::shared_ptr<RefreshThread> remembered;
  {
    std::lock_guard lock(data_lock_);
    if (!refresh_thread_ || refresh_thread_->ended.is_set()) return;
    stop_event_.set();
    remembered = refresh_thread_;
  }
  // Without the lock: the thread may need it to store a pair it has just got.
  remembered->ended.wait();
  std::lock_guard lock(data_lock_);
  // While the lock was free another caller may have started a new thread, so only the record that
  // was waited for is cleared.
  if (refresh_thread_ == remembered) refresh_thread_.reset();
}

// Runs until a stop, a missing token or policy, a failed refresh or an exception.
// `threshold_seconds` has two uses: the time counted up between token checks, and the remaining
// lifetime below which the pair is renewed. By default the tokens are looked at about once a
// minute.
void ZEPRAAuthProvider::periodically_refresh_token(double check_interval_seconds,
                                                   double threshold_seconds) {
  auto& logger = core_logger();
  try {
    double total = 0;
    const auto threshold = std::chrono::microseconds(std::llround(threshold_seconds * 1e6));
    while (!stop_event_.is_set()) {
      // The passes whose total stays below the threshold only sleep, and a
      // stop wakes a sleep at once; so their sleeps are taken as one wait on
      // the stop event, which keeps an idle thread from waking ten times a
      // second. The totals are those of the pass-by-pass sums.
      double value = total + check_interval_seconds;
      // With an interval of 0.5 and a threshold of 2, `value` passes 0.5, 1.0 and 1.5 and stops at
      // 2.0, so three sleeps become one wait of 1.5 s. The next pass reaches 2.0 with no sleeps to
      // take and goes on to the token check.
      std::int64_t sleeps = 0;
      // The cap bounds the counting for a tiny or zero interval. With 0.00001 s and a threshold of
      // 60 s, each full batch waits 10 s, and the stop event is tested between batches.
      while (value < threshold_seconds && sleeps < MAX_BATCHED_PASSES) {
        total = value;
        ++sleeps;
        value += check_interval_seconds;
      }
      if (sleeps > 0) {
        // Computed from the count because `total` also includes the sleeps of earlier batches.
        const double seconds = check_interval_seconds * static_cast<double>(sleeps);
        if (timing_.sleep) {
          timing_.sleep(stop_event_, seconds);
        } else {
          stop_event_.wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::duration<double>(seconds)));
        }
        continue;
      }
      total = 0;
      // These pointers keep the objects alive even if another thread replaces or clears the stored
      // ones.
      const auto access = access_token_.load();
      const auto refresh = refresh_token_.load();
      const auto policy = qzt_info_.load();
      if (!access || !refresh || !policy) {
        logger.warning("Failed to refresh token: invalid parameter.");
        break;
      }
      const auto remaining = access->expired_at() - now();
      if (remaining < threshold) {
        // Without the lock: a stop waits for this call without holding it.
        const std::uint64_t seen = session_generation_.load();
        auto [result, info] = call_refresh_token_api();
        if (result != AuthManagerResult::OK || !info) {
          if (result == AuthManagerResult::OK) {
            result = AuthManagerResult::REFRESH_TOKEN_CANNOT_RETRY_REQUEST;
          }
          logger.warning("Failed to refresh token: result is `" + name_of(result) + "`.");
          // A failed refresh ends the thread and leaves the stored tokens as they are; renewing
          // them again takes a new start.
          break;
        }
        // Comparison and stores share one hold of the lock; otherwise a sign-out could come
        // between them and its cleared token would return.
        std::lock_guard lock(data_lock_);
        if (session_generation_.load() == seen) {
          access_token_.store(new_access_token(*info));
          refresh_token_.store(info->refresh_token());
        } else {
          // Signed out (or in again) while the call was under way: the pair
          // belongs to a session that has ended, so it must not come back.
          logger.warning("Refreshed tokens dropped: the session changed during the refresh.");
        }
      } else {
        logger.debug("Not yet to refresh token: remaining time is `" +
                     format_time_delta(remaining) + "`.");
      }
    }
  } catch (...) {
    // An exception leaving the thread's function would terminate the process, so it is logged and
    // the thread ends normally.
    logger.error("Failed to refresh token: " + describe_current_exception());
  }
  // Done before the thread's lambda sets `ended`, so a start that sees `ended` can reset the event
  // without this thread setting it again.
  stop_event_.set();
}

std::pair<AuthManagerResult, std::optional<SignInInfo>> ZEPRAAuthProvider::call_sign_in_api() {
  const ClientCalls& calls = client_calls();
  return call_zumbra_api_with_retry(
      calls.sign_in_name, calls.sign_in,
      std::tuple<ZEPRAEnv, std::string, MaskedStr, QZTInfo, std::string>(
          env(), user_id_.value_or(""), user_pw_.value_or(MaskedStr()), *qzt_info(), caller_id_),
      sign_in_retry_options(), retry_timing_);
}

std::pair<AuthManagerResult, std::optional<SignInInfo>>
ZEPRAAuthProvider::call_refresh_token_api() {
  const auto refresh = refresh_token();
  const auto policy = qzt_info();
  if (!refresh || !policy)
    return {AuthManagerResult::REFRESH_TOKEN_INVALID_PARAMETER, std::nullopt};
  const ClientCalls& calls = client_calls();
  return call_zumbra_api_with_retry(
      calls.refresh_name, calls.refresh,
      std::tuple<ZEPRAEnv, ZEPRAUserRefreshToken, QZTInfo, std::string>(env(), *refresh, *policy,
                                                                        caller_id_),
      refresh_retry_options(), retry_timing_);
}

const ZEPRAAuthProvider::ClientCalls& ZEPRALauncherAuthProvider::client_calls() const noexcept {
  static constexpr ClientCalls calls{"http_pc_sign_in_launcher", &http_pc_sign_in_launcher,
                                     "http_pc_refresh_token_launcher",
                                     &http_pc_refresh_token_launcher};
  return calls;
}

const ZEPRAAuthProvider::ClientCalls& ZEPRAWebAuthProvider::client_calls() const noexcept {
  static constexpr ClientCalls calls{"http_pc_sign_in_web", &http_pc_sign_in_web,
                                     "http_pc_refresh_token_web", &http_pc_refresh_token_web};
  return calls;
}

// A token that was not given becomes a null pointer, which is what the provider tests for.
// `create` is used because starting the refresh thread calls `shared_from_this`, which needs an
// object owned by a shared pointer.
ZEPRAAuthManager::ZEPRAAuthManager(AuthClientType client_type, ZEPRAEnv env, std::string caller_id,
                                   AuthManagerOptions options) {
  auto access = options.access_token
                    ? std::make_shared<const ZEPRAUserAccessToken>(*options.access_token)
                    : nullptr;
  auto refresh = options.refresh_token
                     ? std::make_shared<const ZEPRAUserRefreshToken>(*options.refresh_token)
                     : nullptr;
  switch (client_type) {
    case AuthClientType::LAUNCHER:
      provider_ = ZEPRALauncherAuthProvider::create(
          env, std::move(caller_id), options.api_max_retry_count, std::move(options.policy_group),
          std::move(options.language_code), std::move(options.nation_code), std::move(access),
          std::move(refresh), std::move(options.user_id), std::move(options.user_pw),
          std::move(options.timing));
      return;
    case AuthClientType::WEB:
      provider_ = ZEPRAWebAuthProvider::create(
          env, std::move(caller_id), options.api_max_retry_count, std::move(options.policy_group),
          std::move(options.language_code), std::move(options.nation_code), std::move(access),
          std::move(refresh), std::move(options.user_id), std::move(options.user_pw),
          std::move(options.timing));
      return;
  }
  // Both handled cases return, so only some other enum value gets here.
  throw NotImplementedError("Client type " + std::to_string(static_cast<int>(client_type)) +
                            " is not implemented");
}

}  // namespace zepra::common
