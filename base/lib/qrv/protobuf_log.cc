/*
 * Once installed, the handler formats each protobuf log message as one velka_log line with its
 * level, source file and line number.
 */
#include "base/lib/qrv/protobuf_log.h"

#include <cstdlib>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <velka/log.h>

namespace {

namespace pb = google::protobuf;

const char *level_name(pb::LogLevel level) {
    switch (level) {
        case pb::LOGLEVEL_INFO:
            return "INFO";
        case pb::LOGLEVEL_WARNING:
            return "WARNING";
        case pb::LOGLEVEL_ERROR:
            return "ERROR";
        case pb::LOGLEVEL_FATAL:
            return "FATAL";
    }
    // Reached only by a level value outside the four above, so the log line still gets a printable
    // name.
    return "UNKNOWN";
}

void log_protobuf(pb::LogLevel level, const char *filename, int line, const std::string &message) {
    velka_log("[libprotobuf %s %s:%d] %s\n", level_name(level), filename, line, message.c_str());
    // Tested after the line is printed, so the reason is logged before the program ends.
    if (level == pb::LOGLEVEL_FATAL) {
        abort();  // the platform ends an aborted program with status 127
    }
}

}  // namespace

void qrv_install_protobuf_log_handler(void) {
    (void)pb::SetLogHandler(log_protobuf);
}
