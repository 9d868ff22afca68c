#pragma once
// End-to-end helpers: the real mirelservice program run on a service profile
// (service_profile.h) written into the (temporary) machine registry. Used
// with a TempRoot, so the program and the test share one private store.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/services.h"
#include "tests/support/patience.h"
#include "tests/support/service_profile.h"

namespace testsupport {

struct ProgramResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs a program with arguments (no shell), waiting for it to end; the
// environment is the test process's own (TempRoot's variables included).
ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnvironment = {});

// mirelservice from the build folder.
ProgramResult RunMirelservice(const std::vector<std::string>& args,
                              const std::vector<std::string>& extraEnvironment = {});

// An instance that a test starts, stopped however the test ends (a failed
// assertion, an exception): the destructor sends the stop command, and kills
// the instance's process when it outlives that, so that a failing test never
// leaves a service running behind it nor waits on one.
class StartedInstance {
 public:
  // Starts the instance of the profile ("start"); result() is what it said.
  explicit StartedInstance(std::string profile, const std::vector<std::string>& extraEnvironment = {});
  ~StartedInstance();
  StartedInstance(const StartedInstance&) = delete;
  StartedInstance& operator=(const StartedInstance&) = delete;
  const ProgramResult& result() const { return result_; }

 private:
  std::string profile_;
  ProgramResult result_;
};

// The service manager's status of an instance ("qelmservice-<profile>"),
// all zero when it cannot be read; and its state alone: SERVICE_STOPPED,
// SERVICE_RUNNING, ...; 0 when it cannot be read.
SERVICE_STATUS_PROCESS InstanceStatus(const std::string& service);
unsigned long InstanceState(const std::string& service);

// Appends assignments ("NAME=value") to the "Environment" of an installed
// service's entry in the service database, as an administrator configures
// what the service starts with: the starter's own environment never reaches
// a service.
void AddServiceEnvironment(const std::string& service, const std::vector<std::string>& assignments);

// All journal files of a folder, concatenated in name order.
std::string ReadJournals(const std::filesystem::path& folder);

// Waits (polling) until predicate holds or the time is up; returns whether it
// held. For watching a separate service process, which has no event of ours.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = kPatience);

}  // namespace testsupport
