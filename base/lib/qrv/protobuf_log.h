// Routes the protobuf runtime's log lines through the program's log printer; a fatal check
// of the runtime ends the program like a failed assertion (exit status 127).
#pragma once

// Installs the handler; call once, before any message is used.
void qrv_install_protobuf_log_handler(void);
