// A local HTTP server on 127.0.0.1 for the tests of everything that talks to
// the site, and a helper that answers message boxes. It speaks HTTPS with a
// certificate that only the test process trusts (the program sends nothing
// in clear text); a plain server is there to prove that nothing reaches it.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QPair>
#include <QPointer>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <vector>

struct Request {
    QByteArray method;
    QByteArray target;  // path and query
    QHash<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;
};

struct Response {
    int status = 200;
    QByteArray reason = "OK";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int holdAfter = -1;  // send only this many body bytes until Release()
    bool silent = false; // never answer
};

#ifndef KV_BINARY_DIR
#error "the test server's certificate lies in the build folder"
#endif

inline QByteArray ReadTlsFile(const char* name)
{
    QFile f(QStringLiteral(KV_BINARY_DIR "/tls/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The certificate of every TLS test server, added once to the process's
// trusted authorities.
inline const QSslCertificate& TestCertificate()
{
    static const QSslCertificate cert = [] {
        QSslCertificate c(ReadTlsFile("server.crt"), QSsl::Pem);
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificate(c);
        QSslConfiguration::setDefaultConfiguration(conf);
        return c;
    }();
    return cert;
}

// Hands out TLS sockets (or plain ones) for the connections it accepts.
class TestTcpServer : public QTcpServer {
public:
    bool tls = true;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!tls) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        static const QSslKey key(ReadTlsFile("server.key"), QSsl::Rsa, QSsl::Pem);
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(TestCertificate());
        socket->setPrivateKey(key);
        addPendingConnection(socket);
        socket->startServerEncryption();
    }
};

// Answers fixed responses by path and records every request it gets.
class TestServer : public QObject {
public:
    explicit TestServer(bool tls = true)
    {
        server.tls = tls;
        if (tls)
            TestCertificate();
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { OnData(s); });
            }
        });
    }
    QString Base() const
    {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(server.tls ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(server.serverPort());
    }
    void Route(const QByteArray& path, const Response& r) { routes[path] = r; }
    // The next requests of `path` get these answers in order, then the route.
    void Queue(const QByteArray& path, const Response& r) { queued[path].append(r); }
    int Count(const QByteArray& path) const
    {
        int n = 0;
        for (const Request& r : requests)
            n += r.target.split('?').first() == path;
        return n;
    }
    // Sends `n` more bytes of every held answer, still holding the rest.
    void SendMore(int n)
    {
        for (auto& h : held) {
            if (h.first)
                h.first->write(h.second.left(n));
            h.second = h.second.mid(n);
        }
    }
    void Release()
    {
        for (auto& h : held) {
            if (h.first)
                h.first->write(h.second), h.first->disconnectFromHost();
        }
        held.clear();
    }
    std::vector<Request> requests;

private:
    void OnData(QTcpSocket* s)
    {
        QByteArray& buf = buffers[s];
        buf += s->readAll();
        const int end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request req;
        const QList<QByteArray> lines = buf.left(end).split('\n');
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        req.method = first.value(0);
        req.target = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                req.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        const int length = req.headers.value("content-length", "0").toInt();
        if (buf.size() < end + 4 + length)
            return;
        req.body = buf.mid(end + 4, length);
        buf.clear();
        requests.push_back(req);

        const QByteArray path = req.target.split('?').first();
        Response r = routes.value(path, Response{404, "Not Found", "missing", {}, -1, false});
        if (!queued.value(path).isEmpty())
            r = queued[path].takeFirst();
        if (r.silent)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " " + r.reason + "\r\n";
        head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& h : r.headers)
            head += h.first + ": " + h.second + "\r\n";
        head += "\r\n";
        if (r.holdAfter >= 0) {
            s->write(head + r.body.left(r.holdAfter));
            held.append({QPointer<QTcpSocket>(s), r.body.mid(r.holdAfter)});
            return;
        }
        s->write(head + r.body);
        s->disconnectFromHost();
    }

    TestTcpServer server;
    QHash<QByteArray, Response> routes;
    QHash<QByteArray, QList<Response>> queued;
    QHash<QTcpSocket*, QByteArray> buffers;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> held;
};

inline Response Ok(const QByteArray& body)
{
    Response r;
    r.body = body;
    return r;
}

inline QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

#ifndef KV_OWN_BOX_ANSWERER  // for tests that have their own
// Answers the next modal message box with `button` and remembers its texts.
struct BoxAnswerer {
    QString title, text;
    int seen = 0;
    QTimer timer;
    explicit BoxAnswerer(QMessageBox::StandardButton button)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            ++seen;
            title = box->windowTitle();
            text = box->text();
            box->button(button)->click();
        });
        timer.start(20);
    }
};
#endif
