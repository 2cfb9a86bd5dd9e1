/*
 * Turns response bytes, in whatever pieces they arrive, into a head, decoded body bytes and either
 * an end or an error. feed() appends to one buffer and loops over the state; each step takes what
 * it can from the front of the buffer and returns when it needs more input. parseHead() chooses
 * how the body is framed by setting the next state. A chunked body then cycles through size, data
 * and line end until a zero size leads to the trailers. finish() decides whether the closing of
 * the connection is a legal end.
 */
#include "core/net/http_response_parser.h"

namespace velk::net_detail {

namespace {

// Plain range tests, so bytes above 0x7F are refused and no locale plays a part.
bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// Strips spaces and tabs only, the blanks HTTP allows around a value. Input of nothing but blanks
// meets at b == e and gives an empty array.
QByteArray trimmedOws(QByteArrayView v) {
    qsizetype b = 0;
    qsizetype e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t'))
        ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t'))
        --e;
    return v.sliced(b, e - b).toByteArray();
}

// Content-Length may repeat (also as a list) but only with one value.
std::optional<qint64> contentLength(const QList<QByteArray>& values) {
    std::optional<qint64> length;
    for (const QByteArray& value : values) {
        for (const QByteArray& part : value.split(',')) {
            const QByteArray digits = trimmedOws(part);
            // 18 digits stay below the qint64 maximum of about 9.2e18, so the sum cannot overflow.
            // An empty list item, as in "5,", is refused too.
            if (digits.isEmpty() || digits.size() > 18)
                return std::nullopt;
            qint64 n = 0;
            for (char c : digits) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                n = n * 10 + (c - '0');
            }
            // Values are compared as numbers: "5, 5" and "5, 05" pass, "5, 6" does not.
            if (length && *length != n)
                return std::nullopt;
            length = n;
        }
    }
    return length;
}

} // namespace

// Final: later input is ignored. Body bytes already placed in `out` by the same call stay there
// beside the error.
void HttpResponseParser::fail(Output& out, QString message) {
    m_state = State::Failed;
    m_buffer.clear();
    out.error = std::move(message);
}

// With 10 bytes remaining and 4 buffered it takes 4, leaves 6 and returns false, so the next
// feed() resumes there. Bytes beyond the count stay buffered for the next state.
bool HttpResponseParser::takeCounted(Output& out) {
    const qint64 n = std::min<qint64>(m_remaining, m_buffer.size());
    out.body += m_buffer.left(n);
    m_buffer.remove(0, n);
    m_remaining -= n;
    return m_remaining == 0;
}

// Returns nothing both for an incomplete line and for one that is too long; callers return `out`
// either way, and its error tells the two apart.
std::optional<QByteArray> HttpResponseParser::takeLine(qsizetype limit, Output& out) {
    const qsizetype lf = m_buffer.indexOf('\n');
    if (lf < 0) {
        // A line of exactly `limit` may be waiting for the LF after its CR.
        if (m_buffer.size() > limit + 1)
            fail(out, QStringLiteral("line too long"));
        return std::nullopt;
    }
    QByteArray line = m_buffer.left(lf);
    m_buffer.remove(0, lf + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    // Checked again because an overlong line can arrive together with its LF. The limit does not
    // count the line ending.
    if (line.size() > limit) {
        fail(out, QStringLiteral("line too long"));
        return std::nullopt;
    }
    return line;
}

// False means an error is set. True without out.head means an interim head was dropped and the
// state is still Head.
bool HttpResponseParser::parseHead(Output& out, QByteArrayView headBytes) {
    QList<QByteArray> lines;
    for (QByteArray line : headBytes.toByteArray().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        lines << line;
    }
    const QByteArray& statusLine = lines.first();
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (statusLine.size() < 12 ||
        !(statusLine.startsWith("HTTP/1.1 ") || statusLine.startsWith("HTTP/1.0 "))) {
        fail(out, QStringLiteral("bad status line"));
        return false;
    }
    int status = 0;
    // "HTTP/1.1 200" is exactly 12 characters, so the size check above makes indexes 9 to 11
    // valid.
    for (int i = 9; i < 12; ++i) {
        const char c = statusLine[i];
        if (c < '0' || c > '9') {
            fail(out, QStringLiteral("bad status code"));
            return false;
        }
        status = status * 10 + (c - '0');
    }
    // Refuses codes such as 099, and a fourth digit as in "HTTP/1.1 2000".
    if (status < 100 || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        fail(out, QStringLiteral("bad status line"));
        return false;
    }
    HttpHead head;
    head.status = status;
    head.reason = statusLine.size() > 13 ? statusLine.mid(13) : QByteArray();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        // Covers a missing colon (-1) as well as an empty name (0).
        if (colon <= 0) {
            fail(out, QStringLiteral("bad header line"));
            return false;
        }
        const QByteArray name = line.left(colon);
        for (char c : name)
            if (!isTokenChar(c)) {
                // Also rejects obsolete line folding, which starts with a blank.
                fail(out, QStringLiteral("bad header name"));
                return false;
            }
        head.headers.append({name, trimmedOws(QByteArrayView(line).sliced(colon + 1))});
    }

    if (status < 200) {
        // After a 101 the connection would no longer carry HTTP, so it cannot be skipped like
        // other interim heads.
        if (status == 101) {
            fail(out, QStringLiteral("unexpected protocol switch"));
            return false;
        }
        return true; // interim head: skipped, the final one follows
    }

    qint64 bodyLength = -1;
    const QList<QByteArray> codings = head.headerValues("transfer-encoding");
    // Must come before the framing headers: the answer to HEAD may state a Content-Length of 5000,
    // and the parser would wait for bytes that never come.
    if (m_headRequest || status == 204 || status == 304) {
        bodyLength = 0;
        m_state = State::Done;
        out.ended = true;
    } else if (!codings.isEmpty()) {
        // Transfer-Encoding wins over Content-Length; without chunked last the body runs
        // to the end of the connection.
        const QList<QByteArray> parts = codings.last().split(',');
        // Only the last coding decides: "gzip, chunked" is read as chunks, "chunked, gzip" until
        // the connection closes.
        const bool chunked = trimmedOws(parts.last()).compare("chunked", Qt::CaseInsensitive) == 0;
        m_state = chunked ? State::ChunkSize : State::UntilClose;
    } else if (const QList<QByteArray> lengths = head.headerValues("content-length");
               !lengths.isEmpty()) {
        const auto length = contentLength(lengths);
        if (!length) {
            fail(out, QStringLiteral("bad Content-Length"));
            return false;
        }
        bodyLength = *length;
        m_remaining = *length;
        m_state = *length == 0 ? State::Done : State::Length;
        out.ended = *length == 0;
    } else {
        m_state = State::UntilClose;
    }
    // Set only after the framing is accepted, so a bad Content-Length yields an error and no head.
    out.head = std::move(head);
    out.bodyLength = bodyLength;
    return true;
}

HttpResponseParser::Output HttpResponseParser::feed(QByteArrayView data) {
    Output out;
    if (isDone())
        return out;
    m_buffer.append(data.data(), data.size());
    // A break leaves only the switch, so bytes behind a head or chunk go to the next state in the
    // same call. One call may thus return head, body and end together.
    for (;;) {
        switch (m_state) {
        case State::Head: {
            // Search only the new bytes (and the three before them) of a head that drips in.
            const qsizetype from = std::max<qsizetype>(0, m_headScanned - 3);
            // If 100 bytes were searched and end in "\r\n\r", the search restarts at 97 and finds
            // the separator once the last "\n" arrives.
            const qsizetype crlf = m_buffer.indexOf("\r\n\r\n", from);
            const qsizetype lf = m_buffer.indexOf("\n\n", from);
            qsizetype end = -1;
            qsizetype sep = 0;
            // The earlier separator wins, so a "\n\n" inside the body cannot move the end of the
            // head.
            if (crlf >= 0 && (lf < 0 || crlf < lf)) {
                end = crlf;
                sep = 4;
            } else if (lf >= 0) {
                end = lf;
                sep = 2;
            }
            if (end < 0) {
                m_headScanned = m_buffer.size();
                // Hopeless only once the end could no longer start within the limit: up to
                // three bytes of "\r\n\r\n" may already be here.
                if (m_buffer.size() > kMaxHeadBytes + 3)
                    fail(out, QStringLiteral("response head too large"));
                return out;
            }
            // A large head may arrive with its end in one piece and so bypass the size check
            // above.
            if (end > kMaxHeadBytes) {
                fail(out, QStringLiteral("response head too large"));
                return out;
            }
            const QByteArray headBytes = m_buffer.left(end);
            m_buffer.remove(0, end + sep);
            // After an interim head the next one starts at the front of the buffer, so its search
            // must start from zero.
            m_headScanned = 0;
            if (!parseHead(out, headBytes))
                return out;
            break;
        }
        case State::Length: {
            if (!takeCounted(out))
                return out;
            m_state = State::Done;
            out.ended = true;
            break;
        }
        case State::ChunkSize: {
            const auto line = takeLine(kMaxChunkLine, out);
            if (!line)
                return out;
            // Anything from the first semicolon on is a chunk extension and is ignored.
            QByteArray hex =
                trimmedOws(line->left(line->indexOf(';') < 0 ? line->size() : line->indexOf(';')));
            // At most 15 digits, checked before any is summed, so the size cannot overflow.
            bool ok = !hex.isEmpty() && hex.size() <= 15;
            qint64 size = 0;
            for (char c : ok ? QByteArrayView(hex) : QByteArrayView()) {
                const int digit =
                    QByteArrayView("0123456789abcdef")
                        .indexOf(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
                if (digit < 0) {
                    ok = false;
                    break;
                }
                // "1A" gives 1, then 1 * 16 + 10 = 26.
                size = size * 16 + digit;
            }
            if (!ok) {
                fail(out, QStringLiteral("bad chunk size"));
                return out;
            }
            m_remaining = size;
            m_state = size == 0 ? State::Trailers : State::ChunkData;
            break;
        }
        case State::ChunkData: {
            if (!takeCounted(out))
                return out;
            m_state = State::ChunkDataEnd;
            break;
        }
        // The line end after the data is not part of the chunk size, and may arrive in a later
        // call than the data.
        case State::ChunkDataEnd: {
            const auto line = takeLine(kMaxChunkLine, out);
            if (!line)
                return out;
            if (!line->isEmpty()) {
                fail(out, QStringLiteral("chunk not followed by a line end"));
                return out;
            }
            m_state = State::ChunkSize;
            break;
        }
        case State::Trailers: {
            const auto line = takeLine(kMaxHeadBytes, out);
            if (!line)
                return out;
            // takeLine() bounds a single line; this sum bounds them all, counting two bytes for
            // each line ending even if it was a bare LF.
            m_trailerBytes += line->size() + 2;
            if (m_trailerBytes > kMaxHeadBytes) {
                fail(out, QStringLiteral("trailers too large"));
                return out;
            }
            if (line->isEmpty()) {
                m_state = State::Done;
                out.ended = true;
            }
            break;
        }
        // No length is known, so everything is body and only finish() can end it.
        case State::UntilClose:
            out.body += m_buffer;
            m_buffer.clear();
            return out;
        case State::Done:
        case State::Failed:
            m_buffer.clear();
            return out;
        }
    }
}

// A close after Done or Failed yields an empty output, not a second end or error.
HttpResponseParser::Output HttpResponseParser::finish() {
    Output out;
    switch (m_state) {
    case State::UntilClose:
        m_state = State::Done;
        out.ended = true;
        break;
    case State::Done:
    case State::Failed:
        break;
    case State::Head:
        fail(out, QStringLiteral("connection closed before the response head"));
        break;
    // Includes a chunked body whose data all came but whose final empty line did not.
    default:
        fail(out, QStringLiteral("connection closed before the end of the body"));
        break;
    }
    return out;
}

} // namespace velk::net_detail
