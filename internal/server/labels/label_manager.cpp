// Label sets, the three Docker commands, and Basic-authentication values.
#include "server/labels/label_manager.h"

#include <crypt.h>

#include <array>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "ssh/crypto/random.h"

namespace server::labels {

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string labelFlag(std::string_view key, std::string_view value) {
  std::string pair(key);
  pair.push_back('=');
  pair.append(value);
  return shellQuote(pair);
}

base::Expected<std::string> generateHTPasswd(const std::string& user, const std::string& pass) {
  constexpr size_t kMaxBcryptPassword = 72;
  if (pass.size() > kMaxBcryptPassword)
    return base::FailWrap("bcrypt hash", base::Error("bcrypt: password length exceeds 72 bytes"));
  // crypt_r reads a C string: a NUL inside would silently shorten the
  // password that is hashed.
  if (pass.find('\0') != std::string::npos)
    return base::FailWrap("bcrypt hash", base::Error("bcrypt: password contains a NUL byte"));
  std::array<uint8_t, 16> salt_bytes{};
  ssh::crypto::RandomBytes(salt_bytes);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", 10, reinterpret_cast<const char*>(salt_bytes.data()), salt_bytes.size(), setting,
                        sizeof setting))
    return base::FailWrap("bcrypt hash", base::Error("bcrypt: cannot make a salt: " + base::ErrnoText(errno)));
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(pass.c_str(), setting, data.get());
  if (!hash || hash[0] == '*') {
    base::SecureWipe(data.get(), sizeof(crypt_data));
    return base::FailWrap("bcrypt hash", base::Error("bcrypt: hashing failed"));
  }
  std::string out = user + ":" + hash;
  base::SecureWipe(data.get(), sizeof(crypt_data));
  return out;
}

std::string unsafeLabelText(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return "it holds the character " + base::Quote(std::string(1, c));
  }
  return "";
}

LabelManager::LabelManager(asio::any_io_executor ex, RemoteTarget target, std::string serviceName,
                           std::string entrypoint, std::string certResolver)
    : ex_(std::move(ex)),
      target_(std::move(target)),
      serviceName_(std::move(serviceName)),
      entrypoint_(std::move(entrypoint)),
      certResolver_(std::move(certResolver)) {}

asio::awaitable<base::Expected<void>> LabelManager::CheckService() {
  co_return co_await runRemote(ex_, target_, "docker service inspect --format '{{.Spec.Name}}' " + serviceName_);
}

asio::awaitable<base::Expected<void>> LabelManager::Add(std::string tunKey, std::string domain, int64_t port,
                                                        std::string authUser, std::string authPass) {
  co_await mu_.Lock();
  base::AsyncLockGuard guard(mu_);
  // The domain goes into a Traefik rule and the key into label keys: text
  // that could rewrite either never reaches the service.
  // The domain is the client's text: the errors quote a cut of it.
  std::string shown = base::EscapeControls(base::PeerText(domain));
  if (std::string why = unsafeLabelText(domain); !why.empty())
    co_return base::Fail("add labels for " + shown + ": domain not allowed in a route: " + why);
  if (std::string why = unsafeLabelText(tunKey); !why.empty())
    co_return base::Fail("add labels for " + shown + ": tunnel key not allowed in a label: " + why);

  std::string routerName = "tunnel-" + tunKey + "-router";
  std::string serviceNameT = "tunnel-" + tunKey + "-service";
  std::string middlewareName = "tunnel-" + tunKey + "-auth";
  std::vector<std::string> labelArgs = {
      labelFlag("traefik.http.routers." + routerName + ".rule", "Host(`" + domain + "`)"),
      labelFlag("traefik.http.routers." + routerName + ".entrypoints", entrypoint_),
      labelFlag("traefik.http.routers." + routerName + ".tls", "true"),
      labelFlag("traefik.http.routers." + routerName + ".tls.certresolver", certResolver_),
      labelFlag("traefik.http.routers." + routerName + ".service", serviceNameT),
      labelFlag("traefik.http.services." + serviceNameT + ".loadbalancer.server.port", std::to_string(port)),
  };
  std::vector<std::string> secrets;
  if (!authUser.empty() && !authPass.empty()) {
    auto htpasswd = generateHTPasswd(authUser, authPass);
    if (!htpasswd) co_return base::FailWrap("generate htpasswd for " + domain, htpasswd.error());
    secrets.push_back(*htpasswd);
    labelArgs.push_back(labelFlag("traefik.http.middlewares." + middlewareName + ".basicauth.users", *htpasswd));
    labelArgs.push_back(labelFlag("traefik.http.routers." + routerName + ".middlewares", middlewareName));
    authLabels_.insert(tunKey);
    LOGF("BasicAuth middleware %s added for %s", middlewareName.c_str(), domain.c_str());
  }
  std::string cmd = "docker service update";
  for (const auto& a : labelArgs) cmd += " --label-add " + a;
  cmd += " " + serviceName_;
  auto r = co_await runRemote(ex_, target_, cmd, secrets);
  if (!r) co_return base::FailWrap("add labels for " + base::PeerText(domain), r.error());
  labels_.insert(tunKey);
  LOGF("Added Swarm labels: %s -> %s:%lld", domain.c_str(), serviceName_.c_str(), static_cast<long long>(port));
  co_return base::Expected<void>{};
}

asio::awaitable<base::Expected<void>> LabelManager::Remove(std::string tunKey) {
  co_await mu_.Lock();
  base::AsyncLockGuard guard(mu_);
  if (!labels_.count(tunKey)) co_return base::Expected<void>{};
  std::string routerName = "tunnel-" + tunKey + "-router";
  std::string serviceNameT = "tunnel-" + tunKey + "-service";
  std::string middlewareName = "tunnel-" + tunKey + "-auth";
  std::vector<std::string> rmLabels = {
      "traefik.http.routers." + routerName + ".rule",
      "traefik.http.routers." + routerName + ".entrypoints",
      "traefik.http.routers." + routerName + ".tls",
      "traefik.http.routers." + routerName + ".tls.certresolver",
      "traefik.http.routers." + routerName + ".service",
      "traefik.http.services." + serviceNameT + ".loadbalancer.server.port",
  };
  if (authLabels_.count(tunKey)) {
    rmLabels.push_back("traefik.http.middlewares." + middlewareName + ".basicauth.users");
    rmLabels.push_back("traefik.http.routers." + routerName + ".middlewares");
    authLabels_.erase(tunKey);
    LOGF("Removing BasicAuth middleware %s", middlewareName.c_str());
  }
  std::string cmd = "docker service update";
  for (const auto& k : rmLabels) cmd += " --label-rm " + shellQuote(k);
  cmd += " " + serviceName_;
  auto r = co_await runRemote(ex_, target_, cmd);
  if (!r) co_return base::FailWrap("remove labels for " + base::PeerText(tunKey), r.error());
  labels_.erase(tunKey);
  LOGF("Removed Swarm labels for tunnel: %s", tunKey.c_str());
  co_return base::Expected<void>{};
}

asio::awaitable<base::Expected<std::shared_ptr<LabelManager>>> NewLabelManager(
    asio::any_io_executor ex, std::string remoteHost, std::string remoteUser,
    std::shared_ptr<ssh::keys::Signer> signer, std::string serviceName, std::string entrypoint,
    std::string certResolver, std::string knownHostsPath) {
  RemoteTarget target;
  target.remoteHost = remoteHost;
  target.remoteUser = std::move(remoteUser);
  target.signer = std::move(signer);
  target.knownHostsPath = std::move(knownHostsPath);
  auto lm = std::make_shared<LabelManager>(ex, std::move(target), serviceName, entrypoint, certResolver);
  auto checked = co_await lm->CheckService();
  if (!checked)
    WARNF("could not verify service %s (may not exist yet): %s", serviceName.c_str(),
          base::EscapeControls(checked.error().Message()).c_str());
  else
    LOGF("Verified Swarm service: %s", serviceName.c_str());
  LOGF("Label manager ready (host=%s, service=%s, ep=%s, resolver=%s)", remoteHost.c_str(), serviceName.c_str(),
       entrypoint.c_str(), certResolver.c_str());
  co_return lm;
}

}  // namespace server::labels
