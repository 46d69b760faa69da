// SPDX-License-Identifier: Apache-2.0
#include "s3/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "s3/hint.h"
#include "s3/paginator.h"
#include "s3/proxy.h"

namespace s3 {
namespace {

namespace net = boost::asio;

std::string origin_key(const Endpoint& endpoint) {
  return endpoint.scheme + "://" + endpoint.host + ":" + std::to_string(endpoint.port);
}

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
    error.description = body->code + ": " + body->message;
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
std::optional<std::string> endpoint_configuration_problem(const ClientConfig& config,
                                                          bool custom_endpoint) {
  const ClientSettings& settings = config.settings;
  const auto endpoint = [&] {
    return settings.endpoint_url_source.describe(settings.endpoint_url.value_or(""));
  };
  if (settings.use_dualstack && custom_endpoint) {
    return settings.use_dualstack_source.describe("true") +
           " cannot be combined with the custom endpoint " + endpoint() +
           ": dual-stack names exist only on AWS; unset one of the two";
  }
  if (settings.use_fips && custom_endpoint) {
    return settings.use_fips_source.describe("true") +
           " cannot be combined with the custom endpoint " + endpoint() +
           ": FIPS endpoints exist only on AWS; unset one of the two";
  }
  if (!config.region) return std::nullopt;  // resolve_endpoint says so per request
  const std::string& region = *config.region;
  if (!is_valid_region(region)) {
    return config.region_source.describe(region) +
           " is not a valid region name (one DNS label of letters, digits and hyphens, such as "
           "eu-west-1)";
  }
  if (settings.use_fips && !partition_has_fips(region)) {
    return settings.use_fips_source.describe("true") + ": the partition of " +
           config.region_source.describe(region) + " has no FIPS endpoints; unset one of the two";
  }
  return std::nullopt;
}

// The proxy a scheme's requests go through, parsed now so that a bad URL stops the run.
boost::system::result<std::optional<HttpProxy>, std::string> proxy_setting(
    const std::optional<std::string>& url, const SettingSource& source) {
  if (!url) return std::optional<HttpProxy>();
  auto proxy = parse_proxy_url(*url);
  if (!proxy) {
    return {boost::system::in_place_error, source.describe(redact_proxy_url(*url)) +
                                               " is not a usable proxy URL: " + proxy.error()};
  }
  return std::optional<HttpProxy>(std::move(*proxy));
}

}  // namespace

boost::system::result<std::shared_ptr<Client>, std::string> Client::create(
    net::any_io_executor executor, ClientConfig config, SharedCredentials credentials,
    Timing timing) {
  if (!credentials) return std::string("no credentials are set");
  if (auto problem = access_key_id_problem(credentials->access_key_id)) {
    return "the access key id " + *problem;
  }
  const ClientSettings& settings = config.settings;
  std::optional<EndpointUrl> endpoint_url;
  std::string scheme = "https";
  if (settings.endpoint_url) {
    auto url = parse_http_url(*settings.endpoint_url);
    if (!url) {
      return settings.endpoint_url_source.describe(*settings.endpoint_url) +
             " was not a valid URI: " + url.error();
    }
    scheme = url->scheme;
    endpoint_url = std::move(*url);
  }
  if (auto problem = endpoint_configuration_problem(config, endpoint_url.has_value())) {
    return std::move(*problem);
  }
  // Checked whatever the scheme: a bundle that names the wrong file is a mistake either way.
  TlsSettings tls_settings;
  tls_settings.ca_bundle = settings.ca_bundle;
  if (settings.ca_bundle) {
    tls_settings.ca_bundle_name = settings.ca_bundle_source.describe(*settings.ca_bundle);
  }
  tls_settings.cert_file = settings.ssl_cert_file;
  tls_settings.cert_dir = settings.ssl_cert_dir;
  auto tls = make_tls_config(tls_settings);
  if (!tls) return tls.error();
  // Only the variable of the scheme in use matters, as in curl: a stale HTTP_PROXY does not stop
  // a run that speaks https.
  auto proxy = scheme == "https" ? proxy_setting(settings.https_proxy, settings.https_proxy_source)
                                 : proxy_setting(settings.http_proxy, settings.http_proxy_source);
  if (!proxy) return proxy.error();

  std::shared_ptr<Client> client(new Client(std::move(executor), std::move(config),
                                            std::move(credentials), std::move(timing)));
  client->endpoint_url_ = std::move(endpoint_url);
  if (scheme == "https") client->tls_ = std::move(*tls);
  client->proxy_ = std::move(*proxy);
  // `settings` moved into the client with the configuration.
  const ClientSettings& kept = client->config_.settings;
  client->proxy_variable_ =
      scheme == "https" ? kept.https_proxy_source.name : kept.http_proxy_source.name;
  if (client->config_.settings.no_proxy) {
    client->no_proxy_ = NoProxy(*client->config_.settings.no_proxy);
  }
  return client;
}

Client::Client(net::any_io_executor executor, ClientConfig config, SharedCredentials credentials,
               Timing timing)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      credentials_(std::move(credentials)),
      timing_(std::move(timing)),
      random_(std::random_device{}()) {}

Client::~Client() = default;

std::chrono::system_clock::time_point Client::now() const {
  return timing_.now ? timing_.now() : std::chrono::system_clock::now();
}

double Client::random01() const {
  if (timing_.random01) return timing_.random01();
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

Result<Client::Route> Client::route_for(const Endpoint& endpoint) const {
  const std::string key = origin_key(endpoint);
  if (auto it = routes_.find(key); it != routes_.end()) return it->second;
  TransportOptions options;
  options.origin = Origin{endpoint.scheme, endpoint.host, endpoint.port};
  options.tls = tls_;
  if (proxy_ && !no_proxy_.matches(endpoint.host, endpoint.port)) options.proxy = proxy_;
  options.connect_timeout = config_.connect_timeout.value_or(kDefaultConnectTimeout);
  options.read_timeout = config_.read_timeout.value_or(kDefaultReadTimeout);
  Route route;
  route.answered_by = authority(endpoint.host, endpoint.port);
  if (options.proxy) {
    route.answered_by += " via proxy " + options.proxy->text();
    route.proxy_variable = proxy_variable_;
  }
  auto transport = Transport::create(executor_, std::move(options));
  if (!transport) return make_error(ErrorCategory::kConstructionFailure, transport.error());
  route.transport = std::move(*transport);
  return routes_.emplace(key, std::move(route)).first->second;
}

net::awaitable<Result<PageSummary>> Client::attempt(const ListObjectsV2Request& request,
                                                    EntryVisitor& visitor) const {
  // Nothing a server sends may end the run: whatever throws becomes this attempt's failure, in
  // the category of the step that was under way.
  ErrorCategory step = ErrorCategory::kConstructionFailure;
  try {
    co_return co_await attempt_steps(request, visitor, step);
  } catch (const std::exception& e) {
    co_return make_error(step, std::string("unexpected failure: ") + e.what());
  }
}

net::awaitable<Result<PageSummary>> Client::attempt_steps(const ListObjectsV2Request& request,
                                                          EntryVisitor& visitor,
                                                          ErrorCategory& step) const {
  const ClientSettings& settings = config_.settings;
  EndpointParams params;
  params.region = config_.region.value_or("");
  params.bucket = request.bucket;
  params.endpoint = endpoint_url_;
  params.use_fips = settings.use_fips;
  params.use_dualstack = settings.use_dualstack;
  params.force_path_style = settings.addressing_style == AddressingStyle::kPath;
  params.force_virtual_style = settings.addressing_style == AddressingStyle::kVirtual;
  auto endpoint = resolve_endpoint(params);
  if (!endpoint) co_return make_error(ErrorCategory::kConstructionFailure, endpoint.error());
  auto route = route_for(*endpoint);
  if (!route) co_return route.error();

  SigningRequest signing;
  signing.method = "GET";
  signing.path = endpoint->path;
  signing.query = list_objects_v2_query(request);
  signing.headers.push_back({"host", endpoint->host_header});
  signing.payload_hash = std::string(kEmptyPayloadSha256);
  SigningParams sign_with;
  sign_with.access_key_id = credentials_->access_key_id;
  sign_with.secret_access_key = credentials_->secret_access_key;
  sign_with.session_token = credentials_->session_token;
  sign_with.region = endpoint->signing_region;
  sign_with.time = std::chrono::floor<std::chrono::seconds>(now());
  signer_.sign(signing, sign_with);

  HttpRequest http{"GET", endpoint->path, std::move(signing.headers)};
  if (const auto query = canonical_query_string(signing.query); !query.empty()) {
    http.target += "?" + query;
  }
  step = ErrorCategory::kDispatchFailure;
  auto response = co_await route->transport->send(std::move(http));
  if (!response) {
    Error error = response.error();
    error.proxy_variable = route->proxy_variable;
    co_return error;
  }
  step = ErrorCategory::kResponseError;
  if (response->status < 200 || response->status > 299) {
    co_return service_error(*response, route->answered_by, endpoint->signing_region);
  }

  auto page = parse_list_objects_v2(response->body, visitor);
  if (!page) {
    Error error = page.error();
    error.http_status = static_cast<int>(response->status);
    if (const auto id = response->header("x-amz-request-id")) {
      error.request_id = std::string(*id);
      error.description += " (request id " + error.request_id + ")";
    }
    co_return error;
  }
  co_return page;
}

net::awaitable<Result<PageSummary>> Client::list_objects_v2(ListObjectsV2Request request,
                                                            EntryVisitor& visitor) const {
  // The last line of defence: a page request ends in a page or a failure, never in an
  // exception that would end the run.
  try {
    auto result = co_await list_objects_v2_with_retries(std::move(request), visitor);
    if (!result) {
      // Advice for the common mistakes comes after the client's own text.
      Error error = result.error();
      const std::string bundle =
          config_.settings.ca_bundle
              ? config_.settings.ca_bundle_source.describe(*config_.settings.ca_bundle)
              : std::string();
      error.description += failure_hint(
          error, HintContext{credentials_->access_key_id, credentials_->secret_access_key, bundle});
      co_return error;
    }
    co_return result;
  } catch (const std::exception& e) {
    co_return make_error(ErrorCategory::kResponseError,
                         std::string("unexpected failure of the request: ") + e.what());
  } catch (...) {
    co_return make_error(ErrorCategory::kResponseError, "unexpected failure of the request");
  }
}

net::awaitable<Result<ListObjectsV2Page>> Client::list_objects_v2(
    ListObjectsV2Request request) const {
  EntryCollector collector;
  auto summary = co_await list_objects_v2(std::move(request), collector);
  if (!summary) co_return summary.error();
  co_return ListObjectsV2Page{std::move(collector.entries),
                              std::move(summary->next_continuation_token)};
}

net::awaitable<Result<PageSummary>> Client::list_objects_v2_with_retries(
    ListObjectsV2Request request, EntryVisitor& visitor) const {
  std::optional<int> last_cost;
  for (int attempts = 1;; ++attempts) {
    auto result = co_await attempt(request, visitor);
    if (result) {
      quota_.on_success(last_cost);
      co_return result;
    }
    const RetryClass retry_class = classify(result.error());
    std::optional<int> cost;
    if (retry_class != RetryClass::kNotRetryable && attempts < config_.retry.max_attempts) {
      cost = quota_.acquire(retry_class);
    }
    if (!cost) {
      if (attempts == 1) co_return result;
      Error error = result.error();
      error.description += "; gave up after " + std::to_string(attempts) + " attempts";
      co_return error;
    }
    last_cost = cost;
    const auto delay = backoff_delay(attempts - 1, random01());
    if (timing_.sleep) {
      co_await timing_.sleep(delay);
    } else {
      net::steady_timer timer(co_await net::this_coro::executor, delay);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    }
  }
}

ListObjectsV2Paginator Client::list_objects_v2_pages(ListObjectsV2Request request) const {
  return ListObjectsV2Paginator(shared_from_this(), std::move(request));
}

}  // namespace s3
