#pragma once

// Attaching an ioctl handler to a node of the testbed and taking it off again, as the nodes
// that run one handler for one object do.
#include <umockdev.h>

#include <stdexcept>
#include <string>

namespace pavix_bench {

// A new handler on `devnode` whose "handle-ioctl" signal runs `callback` with `self`. Throws
// std::runtime_error when the testbed refuses it; nothing is left attached then.
inline UMockdevIoctlBase* attachIoctlHandler(UMockdevTestbed* tb, const std::string& devnode,
                                             int (*callback)(UMockdevIoctlBase*, UMockdevIoctlClient*, void*),
                                             void* self) {
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(callback), self);
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, devnode.c_str(), handler, &err)) {
        std::string what = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        g_signal_handlers_disconnect_by_data(handler, self);
        g_object_unref(handler);
        throw std::runtime_error("cannot attach " + devnode + ": " + what);
    }
    return handler;
}

// Takes `handler` off `devnode`, disconnects what it runs for `self` and releases it.
inline void detachIoctlHandler(UMockdevTestbed* tb, const std::string& devnode, UMockdevIoctlBase* handler,
                               void* self) {
    GError* err = nullptr;
    umockdev_testbed_detach_ioctl(tb, devnode.c_str(), &err);
    if (err) g_error_free(err);
    g_signal_handlers_disconnect_by_data(handler, self);
    g_object_unref(handler);
}

}  // namespace pavix_bench
