/*
 * Serves the ioctls of a host serial port node that belongs to no probe. The handler is attached
 * in the constructor and taken off in the destructor through the shared helpers; only TIOCGSERIAL
 * is answered here, from the configured UART type, and every other request runs against the file
 * behind the node with its result and errno passed back.
 */
#include "umockdev/host_tty_node.h"

#include "umockdev/ioctl_handler.h"

#include <umockdev.h>

#include <cerrno>
#include <linux/serial.h>
#include <stdexcept>
#include <sys/ioctl.h>

namespace pavix_bench {

host_tty_node::host_tty_node(UMockdevTestbed* tb, std::string devnode, std::optional<int> uartType)
    : m_tb(tb), m_devnode(std::move(devnode)), m_uart_type(uartType) {
    m_handler = attachIoctlHandler(m_tb, m_devnode, cbIoctl, this);
}

host_tty_node::~host_tty_node() { detachIoctlHandler(m_tb, m_devnode, m_handler, this); }

int host_tty_node::cbIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, void* self) {
    return static_cast<host_tty_node*>(self)->onIoctl(c);
}

bool host_tty_node::onIoctl(UMockdevIoctlClient* client) {
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    if (req == TIOCGSERIAL) {
        // Counted before the type check, so queries failed with ENOTTY also show in queries().
        ++m_queries;
        if (!m_uart_type) {
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
        }
        GError* err = nullptr;
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(serial_struct), &err);
        if (!d) {
            if (err) g_error_free(err);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        serial_struct info{};
        info.type = *m_uart_type;
        info.line = 0;
        info.baud_base = 115200;
        *reinterpret_cast<serial_struct*>(d->data) = info;
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return true;
    }
    int error = 0;
    GError* err = nullptr;
    // Runs the request on the real file; its return value and errno go back to the client
    // unchanged.
    const int res = umockdev_ioctl_client_execute(client, &error, &err);
    if (err) g_error_free(err);
    umockdev_ioctl_client_complete(client, res, error);
    return true;
}

}  // namespace pavix_bench
