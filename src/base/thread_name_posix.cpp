/*
 * Names the calling thread and reads its name back through pthreads, both within nameLimit bytes
 * and a terminator.
 */
#include <pthread.h>

#include "base/thread_name.h"

namespace vantrel::threads {

void nameThisThread(std::string_view name) {
    // The pthread call needs a terminated string, which a string_view does not promise.
    const std::string shortened(shortName(name));
    (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string thisThreadName() {
    char name[nameLimit + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace vantrel::threads
