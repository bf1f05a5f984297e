/*
 * Builds the daemon's real collectors, a Linux or Windows one, from a job's device identifier,
 * address and credentials; default_collector_factory() hands out one process-wide stateless
 * instance, and the job functions take any CollectorFactory so tests can put in their own.
 */
#include "core/collector_factory.h"

#include "linux/linux_zadirozarev.h"
#include "windows/windows_zadirozarev.h"

namespace {

class RealCollectorFactory : public CollectorFactory {
 public:
  std::unique_ptr<OSZadirozarev> make_linux(const std::string& guid, const std::string& ip,
                                            const std::string& user,
                                            const std::string& password) override {
    return std::make_unique<LinuxZadirozarev>(guid, ip, user, password);
  }
  std::unique_ptr<OSZadirozarev> make_windows(const std::string& guid, const std::string& ip,
                                              const std::string& domain, const std::string& user,
                                              const std::string& password) override {
    // Only the Windows collector takes the domain name as well.
    return std::make_unique<WindowsZadirozarev>(guid, ip, domain, user, password);
  }
};

}  // namespace

CollectorFactory& default_collector_factory() {
  // Built on the first call with thread-safe static initialization, so workers calling at once
  // share one factory.
  static RealCollectorFactory factory;
  return factory;
}
