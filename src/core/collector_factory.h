// Builds the collector for one job. The daemon uses the real Linux and
// Windows collectors; tests put in collectors that record what they are
// given.
#pragma once

#include <memory>
#include <string>

#include "collect/os_zadirozarev.h"

class CollectorFactory {
 public:
  virtual ~CollectorFactory() = default;
  virtual std::unique_ptr<OSZadirozarev> make_linux(const std::string& guid, const std::string& ip,
                                                    const std::string& user,
                                                    const std::string& password) = 0;
  virtual std::unique_ptr<OSZadirozarev> make_windows(const std::string& guid,
                                                      const std::string& ip,
                                                      const std::string& domain,
                                                      const std::string& user,
                                                      const std::string& password) = 0;
};

CollectorFactory& default_collector_factory();
