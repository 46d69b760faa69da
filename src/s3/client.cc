// SPDX-License-Identifier: Apache-2.0
#include "s3/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "s3/endpoint.h"
#include "s3/hint.h"
#include "s3/host.h"
#include "s3/proxy.h"
#include "s3/retry.h"
#include "s3/signer.h"
#include "s3/tls.h"
#include "s3/transport.h"
#include "text/ascii.h"

namespace s3 {
namespace {

namespace net = boost::asio;

Error service_error(const HttpResponse& response, std::string_view answered_by,
                    std::string_view signing_region) {
  Error error;
  error.category = ErrorCategory::kServiceError;
  error.http_status = static_cast<int>(response.status);
  const auto body = parse_error_body(response.body);
  if (body && !body->request_id.empty()) {
    error.request_id = body->request_id;
  } else if (const auto id = response.header("x-amz-request-id")) {
    error.request_id = std::string(*id);
  }
  if (body && !body->code.empty()) {
    error.code = body->code;
    // Some servers (Ceph's gateway among them) send an empty Message: the code alone then.
    error.description = body->code;
    if (!text::ascii::trim(body->message).empty()) error.description += ": " + body->message;
  } else {
    error.description = "HTTP " + std::to_string(response.status) + " " + response.reason +
                        " without an S3 error body";
  }
  error.description +=
      " (HTTP " + std::to_string(response.status) + " from " + std::string(answered_by);
  if (!error.request_id.empty()) error.description += ", request id " + error.request_id;
  // S3 names the bucket's own region when a request went to the wrong one.
  if (const auto region = response.header("x-amz-bucket-region")) {
    error.description += "; the bucket is in region " + std::string(*region);
    // Advice only for a value that is a region and not the one already in use.
    if (is_valid_region(*region) && *region != signing_region) {
      error.description += "; set AWS_REGION=" + std::string(*region);
    }
  }
  error.description += ")";
  return error;
}

// The configuration mistakes that no request can get past, found before anything is sent and
// named with the settings that hold them. resolve_endpoint checks the same again per request.
Checked<> check_endpoint_configuration(const ClientConfig& config) {
  const ClientSettings& settings = config.settings;
  const std::optional<Sourced<std::string>>& custom = settings.endpoint_url;
  if (settings.use_dualstack.value && custom) {
    return settings.use_dualstack.source.describe("true") +
           " cannot be combined with the custom endpoint " + custom->describe() +
           ": dual-stack names exist only on AWS; unset one of the two";
  }
  if (settings.use_fips.value && custom) {
    return settings.use_fips.source.describe("true") +
           " cannot be combined with the custom endpoint " + custom->describe() +
           ": FIPS endpoints exist only on AWS; unset one of the two";
  }
  if (!config.region) return {};  // resolve_endpoint says so per request
  const std::string& region = *config.region;
  if (!is_valid_region(region)) {
    return config.region_source.describe(region) +
           " is not a valid region name (one DNS label of letters, digits and hyphens, such as "
           "eu-west-1)";
  }
  // Asked only after the region name has passed is_valid_region, so the partition lookup never
  // sees a malformed name.
  if (settings.use_fips.value && !partition_has_fips(region)) {
    return settings.use_fips.source.describe("true") + ": the partition of " +
           config.region_source.describe(region) + " has no FIPS endpoints; unset one of the two";
  }
  return {};
}

// The proxy a scheme's requests go through, parsed now so that a bad URL stops the run.
Checked<std::optional<HttpProxy>> proxy_setting(const std::optional<Sourced<std::string>>& url) {
  // Success with an empty optional means a direct connection; a failed Checked means a proxy was
  // set but cannot be used.
  if (!url) return std::optional<HttpProxy>();
  auto proxy = parse_proxy_url(url->value);
  if (!proxy) {
    // A proxy URL can carry a user name and password, so it goes through redact_proxy_url before
    // it enters the message.
    return failed<std::optional<HttpProxy>>(url->source.describe(redact_proxy_url(url->value)) +
                                            " is not a usable proxy URL: " + proxy.error());
  }
  return std::optional<HttpProxy>(std::move(*proxy));
}

}  // namespace

struct Client::Route {
  Origin origin;
  std::shared_ptr<Transport> transport;
  std::string answered_by;     // "host:port", and " via proxy host:port"
  std::string proxy_variable;  // the variable that chose the proxy; empty when direct
};

// One request as sent and its response, kept from one request to the next for the room of their
// strings, with where the request went.
struct Client::Exchange {
  HttpRequest http;
  HttpResponse response;
  // Kept for the length of the request, should another bucket's endpoint replace the client's.
  std::shared_ptr<const Endpoint> endpoint;
  Route* route = nullptr;
};

namespace {

// A request's share of storage kept from one request to the next for the room of its strings:
// the client's when it is free, else a new one, so that requests at once each have their own;
// given back when the request is over. Held through a pointer, which keeps a coroutine's frame
// within the sizes that Asio's recycling allocator reuses.
template <class T>
class Kept {
 public:
  explicit Kept(std::unique_ptr<T>& home)
      : home_(home), value_(home ? std::move(home) : std::make_unique<T>()) {}
  ~Kept() { home_ = std::move(value_); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  T& operator*() { return *value_; }

 private:
  std::unique_ptr<T>& home_;
  std::unique_ptr<T> value_;
};

}  // namespace

struct Client::State {
  std::optional<EndpointUrl> endpoint_url;
  // Set only when the endpoint speaks https; null for a plain http endpoint.
  std::shared_ptr<TlsConfig> tls;
  std::optional<HttpProxy> proxy;  // for the scheme of the client's endpoint
  std::string proxy_variable;      // the variable that chose `proxy`
  NoProxy no_proxy;

  // Where the last bucket's requests go: it follows from the bucket and the client's settings
  // alone, so it is resolved once per bucket rather than for every page.
  // Shared with the requests under way, which keep theirs should another bucket's replace it.
  std::string endpoint_bucket;
  std::shared_ptr<const Endpoint> endpoint;

  RetryQuota quota;
  Signer signer;
  // What each page request signs, kept from one to the next so that its strings keep their
  // room; only the token and the time change.
  SigningRequest signing;
  SigningParams sign_with;
  std::shared_ptr<const Endpoint> signing_for;  // the endpoint `signing` and `sign_with` are for
  // Free between requests; a request takes it for its length (see Kept).
  std::unique_ptr<Exchange> exchange;
  std::mt19937_64 random{std::random_device{}()};
  // One transport, so one kept-alive connection: a client that lists one bucket talks to one
  // origin. Made at the first request, and again only if the origin were to change.
  std::optional<Route> route;
};

Checked<std::shared_ptr<Client>> Client::create(net::any_io_executor executor, ClientConfig config,
                                                SharedCredentials credentials, Timing timing) {
  if (!credentials) return std::string("no credentials are set");
  if (auto checked = check_access_key_id(credentials->access_key_id); !checked) {
    return credentials->access_key_id_name + " " + checked.error();
  }
  const ClientSettings& settings = config.settings;
  auto state = std::make_unique<State>();
  if (settings.endpoint_url) {
    auto url = parse_http_url(settings.endpoint_url->value);
    if (!url) return settings.endpoint_url->describe() + " was not a valid URI: " + url.error();
    state->endpoint_url = std::move(*url);
  }
  const bool https = !state->endpoint_url || state->endpoint_url->scheme == "https";
  if (auto checked = check_endpoint_configuration(config); !checked) {
    return checked.error();
  }
  // Checked whatever the scheme: a bundle that names the wrong file is a mistake either way.
  TlsSettings tls_settings;
  if (settings.ca_bundle) {
    tls_settings.ca_bundle = settings.ca_bundle->value;
    tls_settings.ca_bundle_name = settings.ca_bundle->describe();
  }
  tls_settings.cert_file = settings.ssl_cert_file;
  tls_settings.cert_dir = settings.ssl_cert_dir;
  auto tls = make_tls_config(tls_settings);
  if (!tls) return tls.error();
  if (https) state->tls = std::move(*tls);
  // Only the variable of the scheme in use matters, as in curl: a stale HTTP_PROXY does not stop
  // a run that speaks https.
  const std::optional<Sourced<std::string>>& proxy_url =
      https ? settings.https_proxy : settings.http_proxy;
  auto proxy = proxy_setting(proxy_url);
  if (!proxy) return proxy.error();
  state->proxy = std::move(*proxy);
  if (proxy_url) state->proxy_variable = proxy_url->source.name;
  if (settings.no_proxy) state->no_proxy = NoProxy(*settings.no_proxy);

  std::shared_ptr<Client> client(new Client(std::move(executor), std::move(config),
                                            std::move(credentials), std::move(timing)));
  client->state_ = std::move(state);
  return client;
}

Client::Client(net::any_io_executor executor, ClientConfig config, SharedCredentials credentials,
               Timing timing)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      credentials_(std::move(credentials)),
      timing_(std::move(timing)) {}

// Defined here because State, which state_ points to, is a complete type only in this file.
Client::~Client() = default;

std::chrono::system_clock::time_point Client::now() const {
  return timing_.now ? timing_.now() : std::chrono::system_clock::now();
}

// A number from 0 up to but not including 1, used to spread the retry delays; the timing hook
// replaces it when set.
double Client::random01() {
  if (timing_.random01) return timing_.random01();
  return std::uniform_real_distribution<double>(0.0, 1.0)(state_->random);
}

Result<std::shared_ptr<const Endpoint>> Client::endpoint_for(const std::string& bucket) {
  if (state_->endpoint && state_->endpoint_bucket == bucket) return state_->endpoint;
  state_->endpoint.reset();
  const ClientSettings& settings = config_.settings;
  EndpointParams params;
  params.region = config_.region.value_or("");
  params.bucket = bucket;
  params.endpoint = state_->endpoint_url;
  params.use_fips = settings.use_fips.value;
  params.use_dualstack = settings.use_dualstack.value;
  params.force_path_style = settings.addressing_style == AddressingStyle::kPath;
  auto endpoint = resolve_endpoint(params);
  if (!endpoint) return make_error(ErrorCategory::kConstructionFailure, endpoint.error());
  state_->endpoint_bucket = bucket;
  state_->endpoint = std::make_shared<const Endpoint>(std::move(*endpoint));
  return state_->endpoint;
}

Result<Client::Route*> Client::route_for(const Endpoint& endpoint) {
  if (state_->route) {
    const Origin& kept = state_->route->origin;
    if (kept.scheme == endpoint.scheme && kept.host == endpoint.host &&
        kept.port == endpoint.port) {
      return &*state_->route;
    }
  }
  state_->route.reset();
  TransportOptions options;
  options.origin = Origin{endpoint.scheme, endpoint.host, endpoint.port};
  options.tls = state_->tls;
  if (state_->proxy && !state_->no_proxy.matches(endpoint.host, endpoint.port)) {
    options.proxy = state_->proxy;
  }
  options.connect_timeout = config_.connect_timeout.value_or(kDefaultConnectTimeout);
  options.read_timeout = config_.read_timeout.value_or(kDefaultReadTimeout);
  Route route;
  route.origin = options.origin;
  route.answered_by = authority(endpoint.host, endpoint.port);
  if (options.proxy) {
    route.answered_by += " via proxy " + options.proxy->text();
    route.proxy_variable = state_->proxy_variable;
  }
  auto transport = Transport::create(executor_, std::move(options));
  if (!transport) return make_error(ErrorCategory::kConstructionFailure, transport.error());
  route.transport = std::move(*transport);
  return &state_->route.emplace(std::move(route));
}

Result<void> Client::prepare(const ListObjectsV2Request& request, Exchange& exchange) {
  auto resolved = endpoint_for(request.bucket);
  if (!resolved) return resolved.error();
  exchange.endpoint = std::move(*resolved);
  const Endpoint& endpoint = *exchange.endpoint;
  auto route = route_for(endpoint);
  if (!route) return route.error();
  exchange.route = *route;

  SigningRequest& signing = state_->signing;
  SigningParams& sign_with = state_->sign_with;
  // What follows from the endpoint and the client's credentials alone is set once per endpoint.
  if (state_->signing_for != exchange.endpoint) {
    signing.method = "GET";
    signing.path = endpoint.path;
    signing.payload_hash = kEmptyPayloadSha256;
    sign_with.access_key_id = credentials_->access_key_id;
    sign_with.secret_access_key = credentials_->secret_access_key;
    sign_with.region = endpoint.signing_region;
    state_->signing_for = exchange.endpoint;
  }
  list_objects_v2_query(request, signing.query);
  // Host first, then the headers an earlier signing added, which signing sets again.
  if (signing.headers.empty()) {
    signing.headers.reserve(4);  // with the three that signing adds
    signing.headers.push_back({"host", endpoint.host_header});
  } else {
    signing.headers.front().value = endpoint.host_header;
  }
  sign_with.time = std::chrono::floor<std::chrono::seconds>(now());
  state_->signer.sign(signing, sign_with);

  // Into the strings of the exchange's last request, whose room they keep.
  HttpRequest& http = exchange.http;
  http.method = signing.method;
  http.target = endpoint.path;
  if (!signing.signed_query.empty()) {
    http.target += '?';
    http.target += signing.signed_query;
  }
  // The signed headers go over whole; the signing gets the exchange's last ones back, which
  // hold the same names (or none), for their room.
  http.headers.swap(signing.headers);
  return {};
}

Result<Page> Client::answer(Result<void> sent, Exchange& exchange, ErrorCategory& step) {
  if (!sent) {
    Error error = std::move(sent).error();
    error.proxy_variable = exchange.route->proxy_variable;
    return error;
  }
  step = ErrorCategory::kResponseError;
  HttpResponse& response = exchange.response;
  if (response.status < 200 || response.status > 299) {
    return service_error(response, exchange.route->answered_by, exchange.endpoint->signing_region);
  }
  auto page = parse_list_objects_v2(std::move(response.body));
  if (!page) {
    Error error = std::move(page).error();
    error.http_status = static_cast<int>(response.status);
    if (const auto id = response.header("x-amz-request-id")) {
      error.request_id = std::string(*id);
      error.description += " (request id " + error.request_id + ")";
    }
    return error;
  }
  return page;
}

net::awaitable<Result<Page>> Client::attempt(const ListObjectsV2Request& request,
                                             ErrorCategory& step) {
  step = ErrorCategory::kConstructionFailure;
  Kept<Exchange> kept(state_->exchange);
  Exchange& exchange = *kept;
  if (auto ready = prepare(request, exchange); !ready) co_return std::move(ready).error();
  step = ErrorCategory::kDispatchFailure;
  co_return answer(co_await exchange.route->transport->send(exchange.http, exchange.response),
                   exchange, step);
}

net::awaitable<Result<Page>> Client::list_objects_v2(const ListObjectsV2Request& request) {
  // The one place that catches: nothing a server sends may end the run, so whatever throws
  // becomes the call's failure, in the category of the step that was under way.
  ErrorCategory step = ErrorCategory::kConstructionFailure;
  try {
    std::optional<int> last_cost;
    for (int attempts = 1;; ++attempts) {
      auto result = co_await attempt(request, step);
      if (result) {
        state_->quota.on_success(last_cost);
        co_return result;
      }
      const RetryClass retry_class = classify(result.error());
      std::optional<int> cost;
      if (retry_class != RetryClass::kNotRetryable && attempts < config_.retry.max_attempts) {
        cost = state_->quota.acquire(retry_class);
      }
      if (!cost) co_return given_up(std::move(result).error(), attempts, request);
      last_cost = cost;
      co_await wait_before_retry(attempts);
    }
  } catch (const std::exception& e) {
    co_return make_error(step, std::string("unexpected failure: ") + e.what());
  } catch (...) {
    co_return make_error(step, "unexpected failure of the request");
  }
}

Error Client::given_up(Error error, int attempts, const ListObjectsV2Request& request) {
  if (attempts > 1) {
    error.description += "; gave up after " + std::to_string(attempts) + " attempts";
  }
  // Advice for the common mistakes comes after the client's own text.
  const ClientSettings& settings = config_.settings;
  const std::string bundle = settings.ca_bundle ? settings.ca_bundle->describe() : "";
  const std::string_view host = state_->route ? state_->route->origin.host : std::string_view();
  error.description +=
      failure_hint(error, HintContext{credentials_->access_key_id, credentials_->secret_access_key,
                                      bundle, request.bucket, host});
  return error;
}

net::awaitable<void> Client::wait_before_retry(int attempts) {
  const auto delay = backoff_delay(attempts - 1, random01());
  if (timing_.sleep) {
    co_await timing_.sleep(delay);
  } else {
    net::steady_timer timer(co_await net::this_coro::executor, delay);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace s3
