// Sets the Open vSwitch library up, through the set-up itself or through the layer-2 agent client's first call,
// with a signal raised inside the set-up's signal window. Exits 0 when the signal reached the handler this
// program installed and the disposition is back, 3 when the signal was lost, 4 when the disposition is not back.
// With the default disposition the signal should end it instead.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ovs/OvsLibrary.h"
#include "verticals/logical/LogicalExporterUtil.h"

namespace {

int g_signal = 0;
volatile sig_atomic_t g_handled = 0;

void Handle(int) { g_handled = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string caller = argv[1];
    g_signal = std::atoi(argv[2]);
    const bool handled = std::strcmp(argv[3], "handler") == 0;

    // Neither an ignored disposition nor a blocked mask of the parent may carry over.
    struct sigaction action {};
    action.sa_handler = handled ? &Handle : SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(g_signal, &action, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, g_signal);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);

    pyr::ovs::SetSignalWindowHookForTest([] { raise(g_signal); });
    if (caller == "agent") {
        const char* command[] = {"merrow/lport/status"};
        std::string reply;
        UnixctlTransact("/nonexistent/pyr-ovs-probe/socket", command, 1, &reply);
    } else {
        pyr::ovs::InitOvsLibrary();
    }

    struct sigaction now {};
    sigaction(g_signal, nullptr, &now);
    if (now.sa_handler != action.sa_handler) return 4;
    return g_handled ? 0 : 3;
}
