// A JVM embedded in a test process with the test RsaHelper on its class path
// (tests/java/rsa), so the engine's RSA bridge does real RSA with
// java.security. The VM is made once per process on a thread of its own,
// which then leaves it: the bridge refuses threads the VM knows. A binary
// that uses it links libjvm; the JVM's own signal handling is allowed for.
#pragma once

#include <jni.h>

#include <functional>
#include <string>
#include <vector>

namespace qztest {

// Starts the VM on first use; empty on success, else why it failed (naming the tool).
std::string start_embedded_jvm();

// Runs `body` with the calling thread attached to the VM, detached after.
void with_jvm_env(const std::function<void(JNIEnv*)>& body);

// Compiles `sources` (paths under the source tree) with javac and defines `classes`
// (binary names such as "com/stream/qel/QelCallBack", in an order that needs no loading)
// in the system class loader, where the engine's FindClass looks. Empty or why not.
std::string define_java_classes(const std::vector<std::string>& sources, const std::vector<std::string>& classes);

}  // namespace qztest
