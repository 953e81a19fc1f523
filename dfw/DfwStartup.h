#pragma once

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>

namespace pyr::keeldb {
class KeelDbClientExporter;
}

namespace pyr::dfw {

// Bringing the firewall side up and down: the process start calls dfwRegisterCLI, then dfwStatsInit with the
// configuration-database holder and, when that succeeds, dfwStatsStart(false). dfwStatsStop ends the DFW threads
// (the command socket's stop, the certificate restart). The threads start at most once per process.
void dfwRegisterCLI();
int dfwStatsInit(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder);
// 0 when the last thread launch succeeded, -1 when already started, else the error number of the failing step.
int dfwStatsStart(bool startAggSvcThread);
int dfwStatsStop();
bool IsDfwStarted();

// Body of the threshold-monitor thread: a monitoring cycle every 10 seconds until the DFW stop flag is set.
void* dfwThMonitorThread(void* unused);
// What the certificate monitor calls when the host certificate and key were both rewritten.
void OnHostCertificateChanged();

// Thread creation as pthread_create answers it (0 or an error number); a test replaces it to make one of the
// named threads ("dfwStatsPollThread", "aggSvcThread", "dfwThMonitorThread", "opsStackPollThr") fail. Null
// puts pthread_create back.
using DfwThreadCreator = std::function<int(const char* name, pthread_t* thread, void* (*body)(void*))>;
void SetDfwThreadCreatorForTest(DfwThreadCreator creator);
// The certificate monitor's period (60000 ms unless a test harness shortens it before dfwStatsInit).
void SetCertMonitorPeriodForTest(uint32_t periodMs);
// Clears the started flag and the stop flag and forgets the holder (the certificate monitor stays).
void ResetDfwStartForTest();

}  // namespace pyr::dfw
