#pragma once

#include <atomic>
#include <optional>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace pavix_bench {

// The node of a host serial port that belongs to no probe (an on-board UART, a Bluetooth or
// virtual terminal). It answers the serial line query (TIOCGSERIAL) with the UART type it was
// given, or fails it with ENOTTY when given none, as a port without that query does; every
// other request goes on to the file behind the node. Handlers run on the testbed's thread.
class host_tty_node {
public:
    host_tty_node(UMockdevTestbed* tb, std::string devnode, std::optional<int> uartType);
    ~host_tty_node();
    host_tty_node(const host_tty_node&) = delete;
    host_tty_node& operator=(const host_tty_node&) = delete;

    // Number of serial line queries answered so far.
    int queries() const { return m_queries; }

private:
    static int cbIoctl(UMockdevIoctlBase*, UMockdevIoctlClient*, void*);
    bool onIoctl(UMockdevIoctlClient* client);

    UMockdevTestbed* m_tb;
    std::string m_devnode;
    std::optional<int> m_uart_type;
    UMockdevIoctlBase* m_handler = nullptr;
    std::atomic<int> m_queries{0};
};

}  // namespace pavix_bench
