#include <cstdlib>

#include "app/capture/platform.h"
#include "app/commands.h"

int main(int argc, char** argv) {
    // A reader that went away must not kill the run before its exit status:
    // a write to a closed pipe then fails quietly instead of raising SIGPIPE.
    // Standard output carries PCM, byte for byte.
    prepareStandardStreams();
    Reply reply = dispatch(std::vector<std::string>(argv, argv + argc));
    writeReply(reply);
    if (reply.kind == ReplyKind::error || reply.kind == ReplyKind::streamFailed) std::exit(1);
    return 0;
}
