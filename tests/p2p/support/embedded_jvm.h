// A JVM embedded in a test process with the test RsaHelper on its class path
// (tests/java/rsa), so the engine's RSA bridge does real RSA with
// java.security. The VM is made once per process on a thread of its own,
// which then leaves it: the bridge refuses threads the VM knows. A binary
// that uses it links libjvm; the JVM's own signal handling is allowed for.
#pragma once

#include <string>

namespace qztest {

// Starts the VM on first use; empty on success, else why it failed (naming the tool).
std::string start_embedded_jvm();

}  // namespace qztest
