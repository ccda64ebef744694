// The TFTP names the controller's firmware component sets and reads; the
// library carries them, the client (in the flasher program) uses them.
#include "TftpClient.h"

extern "C" {
int textOutputFlag = 1;
const int tftp_cmd_get = 1;
const int tftp_cmd_put = 2;
}
