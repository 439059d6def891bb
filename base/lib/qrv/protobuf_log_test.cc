// The protobuf runtime's log lines through the program's log printer, and its fatal checks,
// which stay on in every build type and end the program as a failed assertion does.
#include "base/lib/qrv/protobuf_log.h"

#include <gtest/gtest.h>

#include "mirrak/app/zhc/zhc.pb.h"

namespace {

// Catches a fatal check compiled out (a Release build's NDEBUG in the generated code), or a
// handler that does not end the program with status 127 after its line.
TEST(QrvProtobufLog, MergeIntoItselfEndsTheProgram) {
    EXPECT_EXIT(
        {
            qrv_install_protobuf_log_handler();
            mirrak::app::zhc::GetStateResponse m;
            m.set_field_4(1);
            m.MergeFrom(m);
        },
        testing::ExitedWithCode(127),
        "\\[libprotobuf FATAL [^ ]+:[0-9*]+\\] CHECK failed: \\(&from\\) != \\(_this\\)");
}

}  // namespace
