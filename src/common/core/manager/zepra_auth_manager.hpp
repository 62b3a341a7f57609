#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/core/manager/auth_manager_result.hpp"
#include "common/data/masked_str.hpp"
#include "common/data/qzt_info.hpp"
#include "common/data/sign_in_info.hpp"
#include "common/data/zepra_env.hpp"
#include "common/data/zepra_token.hpp"
#include "common/util/atomic_shared_ptr.hpp"
#include "common/util/execution/retry.hpp"
#include "common/util/manual_reset_event.hpp"
#include "common/util/utc_clock.hpp"

namespace zepra::common {

inline constexpr int DEFAULT_API_MAX_RETRY_COUNT = 3;
inline constexpr std::string_view DEFAULT_POLICY_GROUP = "zepranet";
inline constexpr std::string_view DEFAULT_LANGUAGE_CODE = "ko";
inline constexpr std::string_view DEFAULT_NATION_CODE = "KR";
inline constexpr double DEFAULT_REFRESH_TOKEN_THRESHOLD_SEC = 60;
inline constexpr double DEFAULT_REFRESH_TOKEN_THREAD_CHECK_INTERVAL_SECS = 0.1;

// How a provider reads the time and waits. The defaults read the system's UTC
// clock, wait on the stop event for real, and let the retry executor wait for
// real; tests move a clock of their own and return at once.
struct AuthTiming {
  // "Now" for token expiry and refresh decisions (empty: the system's clock).
  UtcClock clock;
  // The refresh thread's sleep of `seconds`: the sleeps of the passes up to
  // the next token check, taken at once. Returns early when `stop` is set
  // (empty: waits on `stop` for that long).
  std::function<void(const ManualResetEvent& stop, double seconds)> sleep;
  // The retry executor's waits and draws (empty members: its defaults).
  RetryTiming retry;
};

// The two arguments of `start_refresh_token_thread`: the sleep of one pass and
// the threshold, which is both the margin (a check renews the token when less
// than it is left) and, in passes, the period of the checks.
struct RefreshSchedule {
  double check_interval_seconds;
  double threshold_seconds;
};

// Tokens that live at least this long are renewed in the last
// DEFAULT_REFRESH_TOKEN_THRESHOLD_SEC of their life.
inline constexpr double LONG_TOKEN_LIFETIME_SEC = 2 * DEFAULT_REFRESH_TOKEN_THRESHOLD_SEC;

// The schedule that renews a token living `lifetime_seconds` in time. The
// thread looks at the token once its pass sleeps add up to the threshold, so
// with the defaults (0.1 s, 60 s) it looks every 59.9 s and a refresh can
// find anything from 60 s down to nothing left (a token of 120 s is renewed
// with 0.2 s left), so that a failed first attempt leaves only an expired
// token; the same holds for any threshold with a short pass. This schedule
// sleeps half the threshold per pass, so a check comes every half threshold
// and a refresh starts with between half the threshold and the threshold
// left:
// - a token shorter than LONG_TOKEN_LIFETIME_SEC has its lifetime as the
//   threshold and is renewed at the first check, halfway through its life
//   (at least a third of it is left even when the thread wakes late by a
//   sixth of it);
// - a longer one has the library's threshold of 60 s and is renewed with 30
//   to 60 s left.
// Either margin holds the refresh call's retries (waits under 2 s and 4 s
// between the default three attempts) for tokens of more than 12 s. The
// threshold is at least 0.2 s, so that a token that has (nearly) expired is
// renewed after 0.1 s without making the thread spin.
RefreshSchedule refresh_schedule_for(double lifetime_seconds) noexcept;

// The remaining time in the refresh thread's debug line: "H:MM:SS[.ffffff]",
// preceded by "<d> day, " or "<d> days, " from one day on; negative times are
// written as a negative day count and a positive remainder.
std::string format_time_delta(std::chrono::microseconds delta);

// One user's standing towards the platform, with all state and logic of the
// manager; the two clients supply the sign-in and refresh calls. Always held
// by a shared pointer: the refresh thread shares ownership, so it outlives a
// dropped manager.
//
// Thread safety: the data lock serialises `sign_in`, `sign_out`,
// `start_refresh_token_thread`, the first step of `stop_refresh_token_thread`
// and the refresh thread's storing of a new pair. `access_token`,
// `refresh_token`, `qzt_info` and `is_signed_in` never take it: tokens are
// immutable objects exchanged whole behind `AtomicSharedPtr`s.
class ZEPRAAuthProvider : public std::enable_shared_from_this<ZEPRAAuthProvider> {
 public:
  virtual ~ZEPRAAuthProvider();
  ZEPRAAuthProvider(const ZEPRAAuthProvider&) = delete;
  ZEPRAAuthProvider& operator=(const ZEPRAAuthProvider&) = delete;

  std::shared_ptr<const ZEPRAUserAccessToken> access_token() const noexcept;
  std::shared_ptr<const ZEPRAUserRefreshToken> refresh_token() const noexcept;
  std::shared_ptr<const QZTInfo> qzt_info() const noexcept;
  bool is_signed_in() const noexcept;
  ZEPRAEnv env() const noexcept { return env_; }

  AuthManagerResult sign_in();
  AuthManagerResult sign_out();
  AuthManagerResult start_refresh_token_thread(
      double check_interval_seconds = DEFAULT_REFRESH_TOKEN_THREAD_CHECK_INTERVAL_SECS,
      double threshold_seconds = DEFAULT_REFRESH_TOKEN_THRESHOLD_SEC);
  // Starts the refresh thread on `refresh_schedule_for` the access token's
  // remaining life, read on the provider's clock when it starts (the platform
  // gives every token of a sign-in the same lifetime). Results as
  // `start_refresh_token_thread`.
  AuthManagerResult start_refresh_token_thread_in_time();
  // Sets the stop event and waits, without the data lock, until the thread has
  // ended (a refresh call under way runs to its end and its pair is stored
  // first). Does nothing without a running thread.
  void stop_refresh_token_thread();
  // Whether a refresh thread has been started and has not ended yet.
  bool is_refresh_token_thread_running() const;

 protected:
  // Stores the credentials; fails with ValueError unless a user id and a
  // non-empty password, or an access and a refresh token, are given.
  ZEPRAAuthProvider(ZEPRAEnv env, std::string caller_id, int api_max_retry_count,
                    std::string policy_group, std::string language_code, std::string nation_code,
                    std::shared_ptr<const ZEPRAUserAccessToken> access_token,
                    std::shared_ptr<const ZEPRAUserRefreshToken> refresh_token,
                    std::optional<std::string> user_id, std::optional<MaskedStr> user_pw,
                    AuthTiming timing);

  // The service functions of one client: its sign-in and refresh calls, with
  // the names that the retry executor's log lines quote.
  struct ClientCalls {
    std::string_view sign_in_name;
    ServiceResult<SignInInfo> (*sign_in)(ZEPRAEnv env, const std::string& user_id,
                                         const MaskedStr& password, const QZTInfo& qzt_info,
                                         const std::string& caller_id);
    std::string_view refresh_name;
    ServiceResult<SignInInfo> (*refresh)(ZEPRAEnv env, const ZEPRAUserRefreshToken& refresh_token,
                                         const QZTInfo& qzt_info, const std::string& caller_id);
  };
  virtual const ClientCalls& client_calls() const noexcept = 0;

 private:
  struct RefreshThread;

  // The client's calls through the retry executor.
  std::pair<AuthManagerResult, std::optional<SignInInfo>> call_sign_in_api();
  std::pair<AuthManagerResult, std::optional<SignInInfo>> call_refresh_token_api();
  RetryOptions<AuthManagerResult, SignInInfo> sign_in_retry_options() const;
  RetryOptions<AuthManagerResult, SignInInfo> refresh_retry_options() const;

  bool can_sign_in_out() const noexcept;
  bool can_refresh_token() const noexcept;
  AuthManagerResult get_qzt_info();
  std::shared_ptr<const ZEPRAUserAccessToken> new_access_token(const SignInInfo& info) const;
  void periodically_refresh_token(double check_interval_seconds, double threshold_seconds);
  UtcInstant now() const { return read_clock(timing_.clock); }

  const ZEPRAEnv env_;
  const std::string caller_id_;
  const int api_max_retry_count_;
  const std::string policy_group_;
  const std::string language_code_;
  const std::string nation_code_;
  const std::optional<std::string> user_id_;
  const std::optional<MaskedStr> user_pw_;
  const AuthTiming timing_;
  RetryTiming retry_timing_;

  AtomicSharedPtr<const ZEPRAUserAccessToken> access_token_;
  AtomicSharedPtr<const ZEPRAUserRefreshToken> refresh_token_;
  AtomicSharedPtr<const QZTInfo> qzt_info_;
  std::atomic<bool> signed_in_{false};
  // Counts sign-ins and sign-outs, so that a refresh that was under way across
  // one does not bring back the tokens it replaced.
  std::atomic<std::uint64_t> session_generation_{0};
  std::optional<std::string> transaction_id_;  // under the data lock

  mutable std::mutex data_lock_;
  ManualResetEvent stop_event_;
  std::shared_ptr<RefreshThread> refresh_thread_;  // under the data lock
};

// The launcher client (upload engine): signs in with a user id and password.
class ZEPRALauncherAuthProvider final : public ZEPRAAuthProvider {
 public:
  template <typename... Args>
  static std::shared_ptr<ZEPRALauncherAuthProvider> create(Args&&... args) {
    return std::shared_ptr<ZEPRALauncherAuthProvider>(
        new ZEPRALauncherAuthProvider(std::forward<Args>(args)...));
  }

 protected:
  const ClientCalls& client_calls() const noexcept override;

 private:
  using ZEPRAAuthProvider::ZEPRAAuthProvider;
};

// The web client (graphical uploader): usually given tokens only.
class ZEPRAWebAuthProvider final : public ZEPRAAuthProvider {
 public:
  template <typename... Args>
  static std::shared_ptr<ZEPRAWebAuthProvider> create(Args&&... args) {
    return std::shared_ptr<ZEPRAWebAuthProvider>(
        new ZEPRAWebAuthProvider(std::forward<Args>(args)...));
  }

 protected:
  const ClientCalls& client_calls() const noexcept override;

 private:
  using ZEPRAAuthProvider::ZEPRAAuthProvider;
};

// The optional construction arguments of `ZEPRAAuthManager`.
struct AuthManagerOptions {
  std::optional<ZEPRAUserAccessToken> access_token;
  std::optional<ZEPRAUserRefreshToken> refresh_token;
  std::optional<std::string> user_id;
  std::optional<MaskedStr> user_pw;
  int api_max_retry_count = DEFAULT_API_MAX_RETRY_COUNT;
  std::string policy_group = std::string(DEFAULT_POLICY_GROUP);
  std::string language_code = std::string(DEFAULT_LANGUAGE_CODE);
  std::string nation_code = std::string(DEFAULT_NATION_CODE);
  AuthTiming timing = {};
};

// What callers hold: one provider, chosen by the client type, to which every
// operation is forwarded. Nothing is sent at construction or destruction;
// dropping the manager does not stop a running refresh thread.
class ZEPRAAuthManager {
 public:
  // LAUNCHER makes a launcher provider, WEB a web provider; any other type
  // fails with NotImplementedError. Fails with ValueError unless a user id and
  // a non-empty password, or an access and a refresh token, are given.
  ZEPRAAuthManager(AuthClientType client_type, ZEPRAEnv env, std::string caller_id,
                   AuthManagerOptions options = {});

  std::shared_ptr<const ZEPRAUserAccessToken> access_token() const noexcept {
    return provider_->access_token();
  }
  bool is_signed_in() const noexcept { return provider_->is_signed_in(); }
  AuthManagerResult sign_in() { return provider_->sign_in(); }
  AuthManagerResult sign_out() { return provider_->sign_out(); }
  // Starts the refresh thread with the default interval (0.1 s) and threshold (60 s).
  AuthManagerResult start_refresh_token_thread() { return provider_->start_refresh_token_thread(); }
  void stop_refresh_token_thread() { provider_->stop_refresh_token_thread(); }

  const std::shared_ptr<ZEPRAAuthProvider>& provider() const noexcept { return provider_; }

 private:
  std::shared_ptr<ZEPRAAuthProvider> provider_;
};

}  // namespace zepra::common
