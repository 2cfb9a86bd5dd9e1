#pragma once

#include "core/net/http.h"

#include <QByteArray>
#include <optional>

namespace velk::net_detail {

// Incremental HTTP/1.1 response reader: status line, headers, then a body framed by
// Content-Length, chunked transfer coding or the end of the connection. Interim 1xx heads
// are skipped. Sizes are bounded so a hostile peer cannot make it buffer without limit.
class HttpResponseParser {
public:
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
    static constexpr qsizetype kMaxChunkLine = 4 * 1024;

    // A response to HEAD has no body whatever its headers say.
    explicit HttpResponseParser(bool headRequest)
        : m_headRequest(headRequest) {}

    struct Output {
        std::optional<HttpHead> head;
        qint64 bodyLength = -1; // with head: the Content-Length, or -1
        QByteArray body;        // body bytes decoded from this input
        bool ended = false;     // the body is complete
        std::optional<QString> error;
    };

    // Feeds bytes as they arrive. After an error or the end, input is ignored.
    Output feed(QByteArrayView data);
    // The peer closed the connection: ends a close-delimited body, else an error.
    Output finish();

    bool isHeadDone() const { return m_state != State::Head; }
    bool isDone() const { return m_state == State::Done || m_state == State::Failed; }

private:
    enum class State {
        Head,
        Length,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        UntilClose,
        Done,
        Failed
    };

    void fail(Output& out, QString message);
    bool parseHead(Output& out, QByteArrayView head);
    // Takes one CRLF- (or LF-) terminated line from m_buffer; empty when incomplete.
    std::optional<QByteArray> takeLine(qsizetype limit, Output& out);
    // Moves up to m_remaining buffered bytes into the body; true once none remain.
    bool takeCounted(Output& out);

    bool m_headRequest;
    State m_state = State::Head;
    QByteArray m_buffer;
    qint64 m_remaining = 0;
    qsizetype m_trailerBytes = 0;
    qsizetype m_headScanned = 0; // bytes of the head already searched for its end
};

} // namespace velk::net_detail
