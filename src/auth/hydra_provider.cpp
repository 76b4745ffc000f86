#include "auth/hydra_provider.h"

#include "base/format.h"
#include "clientconfig/redact.h"
#include "hosturl/url.h"

namespace auth {
namespace {

constexpr std::string_view kAccountPrefix = "hydra-tokens:";

}  // namespace

HydraOAuthAuthProvider::HydraOAuthAuthProvider(std::shared_ptr<clientconfig::ConfigSource> config,
                                               std::shared_ptr<Keychain> keychain,
                                               std::shared_ptr<BootstrapSource> bootstrap, UnixMilliClock now,
                                               std::shared_ptr<clientconfig::Logger> logger)
    : config_(std::move(config)),
      keychain_(std::move(keychain)),
      bootstrap_(std::move(bootstrap)),
      now_(std::move(now)),
      logger_(logger ? std::move(logger) : clientconfig::Default()) {}

std::string HydraOAuthAuthProvider::AccountFor(const clientconfig::Profile& profile) {
  return std::string(kAccountPrefix) + (profile.Name.empty() ? "default" : profile.Name);
}

bool HydraOAuthAuthProvider::expiring(const TokenSet& set) const {
  return set.ExpiresAt != 0 && now_() >= set.ExpiresAt - kExpiryMarginMs;
}

std::optional<TokenSet> HydraOAuthAuthProvider::current() {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_;
}

// --- keeping the set ----------------------------------------------------

bool HydraOAuthAuthProvider::store(const TokenSet& set, std::optional<uint64_t> unchanged_since) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unchanged_since && *unchanged_since != generation_) return false;
    tokens_ = set;
    loaded_ = true;
    ++generation_;
  }
  // A failed write leaves the set in memory for the rest of the process.
  keychain_->Set(AccountFor(config_->ActiveProfile()), EncodeTokenSet(set)).IgnoreError();
  return true;
}

base::Error HydraOAuthAuthProvider::load() {
  std::lock_guard<std::mutex> lock(mu_);
  if (loaded_) return {};
  loaded_ = true;  // set first: a store that fails to read is not read again
  std::string account = AccountFor(config_->ActiveProfile());
  auto value = keychain_->Get(account);
  if (!value.ok()) return value.error().Is(ErrNoEntry()) ? base::Error() : value.error();
  if (value->empty()) return {};
  auto set = ParseTokenSet(*value);
  if (!set.ok()) {
    // Nothing can use it, and left in place it would be read at every start.
    keychain_->Delete(account).IgnoreError();
    return {};
  }
  tokens_ = std::move(*set);
  return {};
}

void HydraOAuthAuthProvider::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_.reset();
  loaded_ = true;
  ++generation_;
}

// --- sign-in ------------------------------------------------------------

bool HydraOAuthAuthProvider::isCachedIssuerNonDefault(const clientconfig::Profile& profile) {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_ && !tokens_->Issuer.empty() && tokens_->Issuer != profile.OIDCIssuer;
}

base::Result<DeviceFlowConfig> HydraOAuthAuthProvider::loginFlow(const base::Context& ctx) {
  clientconfig::Profile profile = config_->ActiveProfile();
  std::string issuer = config_->OIDCIssuer();
  if (issuer.empty())
    return Error{"config", "remote profile has no OIDC issuer",
                 "set KELVANE_OIDC_ISSUER, or point KELVANE_HOST_URL at a localhost host, or add oidcIssuer to the "
                 "profile in ~/.kelvane/config.json"}
        .AsError();
  if (profile.ClientID.empty() && !bootstrap_)
    return Error{"config", "remote profile has no OAuth2 clientId and bootstrap is unavailable",
                 "add clientId to the profile in ~/.kelvane/config.json, or ensure the host exposes "
                 "/api/cli/bootstrap"}
        .AsError();
  DeviceFlowConfig flow{"", profile.ClientID, issuer, profile.Scopes};
  base::Error unreachable;
  if (bootstrap_) {
    // Asked even when the profile names a client: the host's word wins.
    auto fetched = bootstrap_->Fetch(ctx);
    if (!fetched.ok()) {
      logger_->Warn("auth.bootstrap-fetch-failed", {{"error", fetched.error().Message()}});
      if (fetched.error().Is(httpclient::ErrUnreachable())) unreachable = fetched.error();
    } else if (*fetched) {
      flow.ClientID = (*fetched)->ClientID;
      if (!(*fetched)->Scopes.empty()) flow.Scopes = (*fetched)->Scopes;
    }
  }
  // The user can only check the connection, or wait for the host.
  if (flow.ClientID.empty() && unreachable)
    return base::Error::Wrapping("Can't reach Kelvane — check your connection.", {unreachable});
  if (flow.ClientID.empty())
    return base::Error::New("Kelvane can't sign you in right now — try again later.");
  if (config_->IssuerOverridden() || isCachedIssuerNonDefault(profile)) {
    auto u = hosturl::ParseURL(issuer);
    if (u.ok() && !u->scheme.empty() && !u->host.empty()) flow.BackchannelOrigin = u->scheme + "://" + u->HostPort();
  }
  return flow;
}

base::Error HydraOAuthAuthProvider::LoginInBrowser(const base::Context& ctx, const OpenFunc& open) {
  auto config = loginFlow(ctx);
  if (!config.ok()) return config.error();
  auto set = DeviceFlow(*config, NewFlowClient(), now_).AuthorizeInBrowser(ctx, open);
  if (!set.ok()) return base::Errorf("auth: browser sign-in: %w", set.error());
  store(*set);
  return {};
}

// --- the bearer and its refresh -----------------------------------------

base::Result<std::string> HydraOAuthAuthProvider::GetAuthHeader(const base::Context& ctx) {
  if (base::Error err = load()) return err;
  std::optional<TokenSet> set = current();
  if (!set || set->AccessToken.empty()) return Error{"auth", "Not signed in.", "Sign in again."}.AsError();
  std::string token = set->AccessToken;
  if (expiring(*set)) {
    auto refreshed = refreshShared(ctx, /*only_if_expiring=*/true);
    std::optional<TokenSet> now = current();
    if (refreshed.ok() && *refreshed && now && !now->AccessToken.empty()) token = now->AccessToken;
    else if (ctx.IsDone()) return ctx.Err();
    else return ErrSessionExpired();
  }
  std::string header = "Bearer " + token;
  clientconfig::AuthHeader(*logger_, header);
  return header;
}

base::Result<bool> HydraOAuthAuthProvider::Refresh(const base::Context& ctx) {
  return refreshShared(ctx, /*only_if_expiring=*/false);
}

base::Result<bool> HydraOAuthAuthProvider::refreshShared(const base::Context& ctx, bool only_if_expiring) {
  // Registered before the lock is taken: for a context that has already
  // ended the callback runs at once, on this task.
  uint64_t wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    refresh_done_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  while (refreshing_) {
    uint64_t attempt = refresh_attempts_;
    refresh_done_.wait(lock, [&] { return refresh_attempts_ != attempt || ctx.IsDone(); });
    if (refresh_attempts_ == attempt) {
      lock.unlock();
      ctx.RemoveOnDone(wake);
      return ctx.Err();
    }
    // The refresh this caller waited for is its refresh too, unless its
    // caller gave up half-way; then the next one in line tries again.
    if (!last_refresh_abandoned_) {
      base::Result<bool> shared = last_refresh_;
      lock.unlock();
      ctx.RemoveOnDone(wake);
      return shared;
    }
  }
  if (only_if_expiring && tokens_ && !tokens_->AccessToken.empty() && !expiring(*tokens_)) {
    // Refreshed (or signed in anew) between this caller's look and its turn.
    lock.unlock();
    ctx.RemoveOnDone(wake);
    return true;
  }
  refreshing_ = true;
  lock.unlock();
  base::Result<bool> result = refreshOnce(ctx);
  lock.lock();
  refreshing_ = false;
  ++refresh_attempts_;
  last_refresh_ = result;
  last_refresh_abandoned_ = ctx.IsDone() && !(result.ok() && *result);
  lock.unlock();
  refresh_done_.notify_all();
  ctx.RemoveOnDone(wake);
  return result;
}

base::Result<bool> HydraOAuthAuthProvider::refreshOnce(const base::Context& ctx) {
  std::optional<TokenSet> old;
  uint64_t generation = 0;
  auto read = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    old = tokens_;
    generation = generation_;
  };
  read();
  if (!old || old->RefreshToken.empty()) {
    if (base::Error err = load()) return err;
    read();
    if (!old || old->RefreshToken.empty()) return false;
  }
  clientconfig::Profile profile = config_->ActiveProfile();
  std::string issuer = !old->Issuer.empty() ? old->Issuer : profile.OIDCIssuer;
  std::string client_id = !old->ClientID.empty() ? old->ClientID : profile.ClientID;
  if (issuer.empty() || client_id.empty()) return false;
  auto fresh = DeviceFlow({"", client_id, issuer, {}}, NewFlowClient(), now_).Refresh(ctx, old->RefreshToken);
  if (!fresh.ok()) return false;  // the caller reports an expired session; the old set stays
  if (fresh->RefreshToken.empty()) fresh->RefreshToken = old->RefreshToken;
  if (fresh->ClientID.empty()) fresh->ClientID = old->ClientID;
  if (fresh->Issuer.empty()) fresh->Issuer = old->Issuer;
  // A sign-out or a new sign-in while the request was out wins over it.
  if (store(*fresh, generation)) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_ && !tokens_->AccessToken.empty();
}

// --- sign-out -----------------------------------------------------------

void HydraOAuthAuthProvider::Logout(const base::Context& ctx) {
  // A process that has not read the store yet still revokes what it holds.
  load().IgnoreError();
  std::optional<TokenSet> set = current();
  clientconfig::Profile profile = config_->ActiveProfile();
  if (set && !set->RefreshToken.empty()) {
    std::string issuer = !set->Issuer.empty() ? set->Issuer : profile.OIDCIssuer;
    std::string client_id = !set->ClientID.empty() ? set->ClientID : profile.ClientID;
    if (!issuer.empty() && !client_id.empty()) {
      // The sign-out goes on regardless: the user asked to be signed out here.
      DeviceFlow flow({"", client_id, issuer, {}}, NewFlowClient(), now_);
      if (base::Error err = flow.Revoke(ctx, set->RefreshToken))
        logger_->Warn("auth.revoke-failed", {{"error", err.Message()}});
    }
  }
  clear();
  keychain_->Delete(AccountFor(profile)).IgnoreError();  // nothing stored is fine
}

}  // namespace auth
