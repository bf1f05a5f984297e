/*
 * Small HTTP and Prometheus helpers for the end-to-end tests, built on libcurl and nlohmann::json.
 * http_fetch does one GET with a 5-s limit. http_get keeps only 200 answers. prometheus_query
 * turns a query API answer into a map from label-set JSON to value. start_prometheus writes a
 * one-target scrape configuration and runs the server against it as a background process.
 */
#include "prometheus_client.h"

#include <curl/curl.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace kest::test {

namespace {

// This is libcurl's write callback. Returning the full byte count tells curl everything was kept;
// any smaller count would abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpAnswer http_fetch(const std::string& url) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  // If no handle can be made, the answer keeps whatever HttpAnswer starts with.
  if (curl == nullptr) return answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  // This keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The response code is read only after a completed transfer, so a refused connection leaves the
  // status unset.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_easy_cleanup(curl);
  return answer;
}

std::optional<std::string> http_get(const std::string& url) {
  HttpAnswer answer = http_fetch(url);
  // Refused connections, timeouts and non-200 answers all come back as nullopt alike.
  if (answer.status != 200) return std::nullopt;
  return std::move(answer.body);
}

std::map<std::string, double> prometheus_query(int port, const std::string& expr) {
  std::map<std::string, double> out;
  CURL* curl = curl_easy_init();
  // The handle serves only for URL-escaping the expression, which may hold quotes, braces and
  // spaces.
  char* escaped = curl_easy_escape(curl, expr.c_str(), static_cast<int>(expr.size()));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + escaped;
  curl_free(escaped);
  curl_easy_cleanup(curl);
  const auto body = http_get(url);
  if (!body) return out;
  const auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_discarded() || json.value("status", "") != "success") return out;
  const auto& data = json["data"];
  // A scalar result is one [time, "value"] pair with no labels, so it is stored under "{}".
  if (data.value("resultType", "") == "scalar") {
    out["{}"] = std::stod(data["result"][1].get<std::string>());
    return out;
  }
  for (const auto& r : data["result"]) {  // a range vector gives its last value
    const auto& value = r.contains("value") ? r["value"] : r["values"].back();
    // The value arrives as a string in element 1 of the pair.
    out[r["metric"].dump()] = std::stod(value[1].get<std::string>());
  }
  return out;
}

std::unique_ptr<BackgroundProcess> start_prometheus(const std::string& dir, int port,
                                                    const std::string& target,
                                                    const std::vector<std::string>& extra_args) {
  {
    std::ofstream cfg(dir + "/prometheus.yml");
    // A 1-s scrape interval and timeout let the tests see series within seconds.
    cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: kest\n    static_configs:\n"
        << "      - targets: ['" << target << "']\n";
  }
  std::vector<std::string> argv{"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                                "--storage.tsdb.path=" + dir + "/data",
                                "--web.listen-address=127.0.0.1:" + std::to_string(port)};
  // Extra arguments follow the fixed ones.
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return std::make_unique<BackgroundProcess>(argv);
}

}  // namespace kest::test
