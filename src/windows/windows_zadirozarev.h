// WindowsZadirozarev: the collector for devices whose operating system is
// "Windows". Everything it learns comes from command lines run on the
// appliance through a WmiClient: `wmic` with a WQL query, or
// `net rpc service`. A collector lives for one job of one device and is used
// by one thread only; it takes no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collect/os_zadirozarev.h"
#include "contracts/kest_store.h"
#include "contracts/kest_wmic.h"
#include "windows/result_table.h"

// Query tails: the part of a `wmic` command line after the device address.
// They are compared byte for byte by the dispatcher, so every odd blank,
// letter case and quote in them is part of the contract and must stay.
namespace wmi_query {
// The standard list, in the order of a pass.
inline constexpr const char* kCpuLoad =
    R"(--namespace=root/cimv2 "select Name, PercentProcessorTime from Win32_PerfFormattedData_PerfOs_Processor where Name!='_Total'" | awk 'NR > 1')";
inline constexpr const char* kTotalMemory =
    R"(--namespace=root/cimv2 'select TotalPhysicalMemory from win32_ComputerSystem ' | awk 'NR > 1')";
inline constexpr const char* kAvailableMemory =
    R"(--namespace=root/cimv2 'select AvailableMBytes from Win32_PerfFormattedData_PerfOs_Memory '| awk 'NR > 1')";
inline constexpr const char* kFixedDisk =
    R"(--namespace=root/cimv2 "select DeviceID from Win32_DiskDrive where mediatype LIKE 'Fixed%'" | awk 'NR > 1')";
inline constexpr const char* kDiskCounter =
    R"(--namespace=root/cimv2 "select DiskReadsPerSec,DiskWritesPerSec from Win32_PerfRawData_PerfDisk_LogicalDisk where Name='_Total'" | awk 'NR > 1')";
inline constexpr const char* kSensor =
    R"(--namespace=root/cimv2 'Select CPUFanSpeed, CPUTemperature, SystemFanSpeed, SystemTemperature from Win32_ITEFanTempData' | awk 'NR > 1')";
// The doubled blanks are part of the text.
inline constexpr const char* kDiskUsedSpace =
    R"(--namespace=root/cimv2 "select PercentFreeSpace from Win32_PerfFormattedData_PerfDisk_LogicalDisk  where Name='_Total'"  | awk 'NR > 1')";
inline constexpr const char* kRemovableDrive =
    R"(--namespace=root/cimv2 "select DeviceID from Win32_DiskDrive where mediatype LIKE 'Removable%'" | awk 'NR > 1')";
inline constexpr const char* kRemovableSpace =
    R"(--namespace=root/cimv2 'select freespace, size from Win32_LogicalDisk where drivetype=2' | awk 'NR > 1')";
inline constexpr const char* kMacAddress =
    R"(--namespace=root/cimv2 "select MACAddress from Win32_NetworkAdapterConfiguration where ipenabled='true'" | awk 'NR > 1')";
inline constexpr const char* kNetFirstSample =
    R"(--namespace=root/cimv2 'select BytesReceivedPersec,BytesSentPersec,Timestamp_Sys100NS,Name from Win32_PerfRawData_Tcpip_NetworkInterface ' | awk 'NR > 1')";
inline constexpr const char* kNetSecondSample =
    R"(--namespace=root/cimv2 'select BytesReceivedPersec,BytesSentPersec,Timestamp_Sys100NS,CurrentBandwidth from Win32_PerfRawData_Tcpip_NetworkInterface ' | awk 'NR > 1')";
// No namespace option: the client's default (root/cimv2) applies.
inline constexpr const char* kPartition =
    R"("select Name,PercentFreeSpace from Win32_PerfformattedData_PerfDisk_LogicalDisk where Name!='_Total'" | awk 'NR > 1')";
// Fixed local disks with their filesystem, size and free space.
inline constexpr const char* kFilesystems =
    R"(--namespace=root/cimv2 'select DeviceID, FileSystem, Size, FreeSpace from Win32_LogicalDisk where DriveType=3' | awk 'NR > 1')";

// Recognised by the dispatcher, not run by a standard pass.
inline constexpr const char* kThermalZone =
    R"(--namespace=root/wmi 'select CurrentTemperature from MSAcpi_ThermalZoneTemperature ' | awk 'NR > 1')";
inline constexpr const char* kProcessorId =
    R"(--namespace=root/cimv2 'select ProcessorId from Win32_Processor ' | awk 'NR > 1')";
inline constexpr const char* kProcessorCounter =
    R"(--namespace=root/cimv2 "select PercentUserTime, PercentProcessorTime, PercentInterruptTime, PercentIdleTime, InterruptsPerSec from Win32_PerfRawData_PerfOS_Processor where name!='_Total'"| awk 'NR > 1')";
inline constexpr const char* kSystem =
    R"(--namespace=root/cimv2 'select ProcessorQueueLength,FileReadBytesPerSec,FileWriteBytesPerSec,ContextSwitchesPersec from Win32_PerfFormattedData_PerfOS_System '| awk 'NR > 1')";
inline constexpr const char* kMemoryCounter =
    R"(--namespace=root/cimv2 'select AvailableBytes,CacheBytes,PagesInputPerSec,PagesOutputPerSec from Win32_PerfRawData_PerfOS_Memory '| awk 'NR > 1')";
inline constexpr const char* kVirtualMemory =
    R"(--namespace=root/cimv2 'select TotalVirtualMemory , AvailableVirtualMemory from Win32_LogicalMemoryConfiguration' | awk 'NR > 1')";
inline constexpr const char* kTotalInterrupts =
    R"(--namespace=root/cimv2 "select InterruptsPerSec from Win32_PerfRawData_PerfOS_Processor where Name='_Total' "  | awk 'NR > 1')";
inline constexpr const char* kLogicalDisk =
    R"(--namespace=root/cimv2 'select Caption, DeviceId, Size, FreeSpace from Win32_LogicalDisk ' | awk 'NR > 1')";
inline constexpr const char* kPhysicalDisk =
    R"(--namespace=root/cimv2 'select DeviceId from Win32_DiskDrive ' | awk 'NR > 1')";
inline constexpr const char* kPhysicalDiskCounter =
    R"(--namespace=root/cimv2 "select DiskTransfersPersec, DiskReadBytesPersec, DiskWriteBytesPersec, AvgDiskBytesPerRead, AvgDiskBytesPerWrite from Win32_Perfformatteddata_Perfdisk_Physicaldisk where Name='_Total'" | awk 'NR > 1')";
inline constexpr const char* kProcessId =
    R"(--namespace=root/cimv2 'select IDProcess from Win32_PerfFormattedData_PerfProc_Process' | awk 'NR > 1')";
inline constexpr const char* kProcessName =
    R"(--namespace=root/cimv2 'select Name from Win32_PerfFormattedData_PerfProc_Process' | awk 'NR > 1')";
inline constexpr const char* kProcessParent =
    R"(--namespace=root/cimv2 'select CreatingProcessID from Win32_PerfFormattedData_PerfProc_Process ' | awk 'NR > 1')";
inline constexpr const char* kProcessPriority =
    R"(--namespace=root/cimv2 'select PriorityBase from Win32_PerfFormattedData_PerfProc_Process ' | awk 'NR > 1')";
inline constexpr const char* kProcessPageFile =
    R"(--namespace=root/cimv2 'select PageFileBytes from Win32_PerfFormattedData_PerfProc_Process ' | awk 'NR > 1')";
inline constexpr const char* kProcessCpu =
    R"(--namespace=root/cimv2 'select PercentProcessorTime from Win32_PerfFormattedData_PerfProc_Process ' | awk 'NR > 1')";
inline constexpr const char* kProcessElapsed =
    R"(--namespace=root/cimv2 'select ElapsedTime from Win32_PerfFormattedData_PerfProc_Process ' | awk 'NR > 1')";

// Association queries of find_partition_disk: head + name + kAssocTail.
// Each head opens a shell double-quoted string and carries \" for the
// quote of the WQL object path inside it.
inline constexpr const char* kPartitionOfLogicalDiskHead =
    R"("select Antecedent from Win32_LogicalDisktopartition where Dependent=\"Win32_LogicalDisk.DeviceID=')";
inline constexpr const char* kDiskOfPartitionHead =
    R"("select Antecedent from Win32_DiskDriveToDiskPartition where Dependent=\"Win32_DiskPartition.DeviceID=')";
inline constexpr const char* kAssocTail = R"('\"" | awk 'NR > 1')";
}  // namespace wmi_query

// First raw sample of one network interface: bytes sent, bytes received,
// timestamp (units of 100 ns), as the device printed them, and the
// interface's name, by which the second sample is matched to it.
struct network_prev_sample_t {
  std::string sent;
  std::string received;
  std::string timestamp;
  std::string name;
};

// What became of the last wmic / net call of a collector.
enum class WmiCall {
  kOk,              // ran, exit status 0
  kFailed,          // ran and failed: an error of the device or the query, a time-out
  kNoSuchClass,     // ran; the device has no such class (WBEM_E_INVALID_CLASS): its make
  kServiceMissing,  // net: the device has no service of that name
  kNotRun,          // nothing was sent: the job was ended, the daemon stops, or
                    // the login cannot be handed to the client
};

// What the standard error of a failed wmic / net call says.
enum class WmiError {
  kUnknown,         // nothing known (no text, a shell error, a client crash)
  kDeviceError,     // the device answered with an error (WBEM code, WERR_...)
  kLoginRefused,    // the device refused the credentials
  kUnreachable,     // no connection to the device
  kServiceMissing,  // net: WERR_SERVICE_DOES_NOT_EXIST
  kClientMissing,   // the client program is not installed (not on PATH)
};
WmiError classify_wmi_error(std::string_view error_text);

class WindowsZadirozarev : public OSZadirozarev {
 public:
  // `username` becomes "domain/user" (or "user" with an empty domain) and
  // goes on the command lines as the login; the password reaches the client
  // apart and never a command line. `client` must outlive the collector.
  WindowsZadirozarev(std::string guid, std::string ip, std::string domain, std::string user,
                     std::string password, WmiClient& client = real_wmi_client());
  ~WindowsZadirozarev() override = default;

  // One pass over `queries`. Each kind of figure (processors, memory, fixed
  // disks, sensors, removable drives, network, partitions, filesystems) is kept only when
  // every query of that kind succeeded and its answer could be read;
  // otherwise its list is left empty, so that the stored rows stay. A
  // refused login or a device that cannot be reached ends the job. True
  // when every query ran and succeeded.
  bool collect() override;
  // Watched processes: id search, then a health check per process. A check
  // that cannot run changes nothing.
  bool monitor_processes() override;
  // Watched services: status, one start attempt when stopped, status. A
  // check that cannot run records nothing.
  bool monitor_services() override;

  // Hands one query's output to the collector whose query equals `query`
  // byte for byte; false when none does, or when that collector could not
  // take the answer.
  bool dispatch_result(const std::string& query, const char* output);

  // Collectors: each parses `output` (the answer to `query`) and fills its
  // records; false when the output holds no data row, a row had no record to
  // go to, or the answer could not be read. A cell that is missing, "(null)"
  // or "Unsupported", or not a number where a number is needed, gives no
  // record (or leaves the field it would have set) rather than a made-up 0.
  bool collect_sensor(const std::string& query, const char* output);
  bool collect_cpu_stat(const std::string& query, const char* output);
  bool collect_mem_stat(const std::string& query, const char* output);
  bool collect_mp_stat(const std::string& query, const char* output);
  bool collect_vm_stat(const std::string& query, const char* output);
  bool collect_disk_stat(const std::string& query, const char* output);
  bool collect_partition_stat(const std::string& query, const char* output);
  bool collect_directory_usage(const std::string& query, const char* output);
  bool collect_disk_free(const std::string& query, const char* output);
  bool collect_device_stat(const std::string& query, const char* output);
  bool collect_network_stat(const std::string& query, const char* output);
  bool collect_top_process(const std::string& query, const char* output);

  // Finds the physical disk holding logical disk `logical_disk` through two
  // association queries; on true `disk` holds it, written as the disk
  // query writes it (\\.\PHYSICALDRIVE0: WMI's object-path escapes undone).
  bool find_partition_disk(std::string logical_disk, std::string& disk);

  // Appends one default record to the vector that `table` names; "vm_stat"
  // and unknown names append nothing. `row` is not used.
  void add_record(const std::string& table, std::uint64_t row);

  // "wmic -U 'DOMAIN/USER' //ADDRESS TAIL". `output` is a zero-filled buffer
  // of kWmiOutputBufferSize bytes. True when the client returned 0. Runs
  // nothing and returns false once the job was ended or a stop was asked for.
  bool run_wmi_query(const std::string& query_tail, char* output);
  // "COMMAND -I ADDRESS -U 'DOMAIN/USER'"; otherwise as run_wmi_query.
  bool run_net_command(const std::string& command, char* output);
  // Runs `query_tail`; with at least one data row, `result` is set to column
  // `column` of each data row in turn (the last stays) and the result is true.
  bool query_column_value(const std::string& query_tail, const std::string& column,
                          std::string& result);

  // Windows id search: a new id for every watched process not alive, or the
  // record's own id back to life when it still answers.
  bool refresh_process_ids(Database& db, const std::string& guid,
                           std::vector<kest_process_monitor_t>& list);
  static bool is_unmonitored_pid(const std::vector<kest_process_monitor_t>& list,
                                 const std::string& pid);

  // Query tails built from a watched record (values quoted and escaped).
  static std::string health_check_query(const std::string& pid, const std::string& name);
  static std::string id_search_query(const std::string& name);
  static std::string service_status_command(const std::string& name);
  static std::string service_start_command(const std::string& name);

  // The login word of the command lines: 'DOMAIN/USER', or 'DOMAIN/USER%'
  // with an empty password (Samba's clients then ask for none).
  const std::string& login_word() const { return login_word_; }
  WmiCall last_call() const { return last_call_; }

  std::vector<std::string> queries;
  std::uint64_t instance_row_count = 0;
  std::vector<network_prev_sample_t> network_prev_samples;

 private:
  // Runs one complete command line: the checks before (job ended, stop,
  // usable login), the call, and what its failure says about the device.
  // `partial_on_failure`: whether a failure of the call counts against the
  // poll (a refused start of a stopped service is a finding of the service
  // monitor, reported as such, not a failure of the poll).
  bool run_command(const std::string& line, char* output, bool partial_on_failure = true);
  // The complete `net` command line of `command`.
  std::string net_line(const std::string& command) const;

  std::string login_word_;
  // Why the login cannot be given to wmic / net; empty when it can.
  std::string login_problem_;
  WmiClient& client_;
  WmiCall last_call_ = WmiCall::kNotRun;
  // Calls that ran and failed so far: a collector's inner queries (the
  // partition associations) count against its kind.
  std::uint64_t failed_calls_ = 0;
};
