#include "publish/mqttpublisher.h"
#include "publish/outbox.h"
#include "silentbroker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <mosquitto.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <mutex>
#include <set>

using namespace publish;

namespace {

// The broker, its readers and every publisher live in network and mount
// namespaces of this process's own, made before any thread exists: only a
// loopback, where Debian's broker listens, and a resolver that asks that
// loopback only. Returns why not, when they can't be made.
QString Isolate()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
            return QStringLiteral("no namespace of our own: %1").arg(qt_error_string(errno));
        auto write = [](const char *file, const QByteArray &text) {
            QFile f(QString::fromLatin1(file));
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        write("/proc/self/setgroups", "deny");
        if (!write("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1") ||
            !write("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
            return QStringLiteral("no user namespace of our own");
    }
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const bool up = ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) &&
                    ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    close(fd);
    static char resolv[] = "/tmp/tst_publish-resolv.XXXXXX";
    const int file = mkstemp(resolv);
    const char only[] = "nameserver 127.0.0.1\n";
    const bool written = file >= 0 && ::write(file, only, sizeof only - 1) > 0;
    close(file);
    // Without a resolv.conf the resolver asks the loopback anyway.
    const bool resolver =
        !QFile::exists(QStringLiteral("/etc/resolv.conf")) ||
        (written && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0);
    unlink(resolv);
    return up && resolver ? QString() : QStringLiteral("loopback or resolver not set up");
}

// Debian's broker with a configuration, passwords and certificate of its own,
// on this namespace's loopback: 1883, and 8883 with TLS.
class Broker
{
public:
    QTemporaryDir dir;
    QProcess process;

    QString Path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    bool Prepare()
    {
        QFile conf(Path("mosquitto.conf"));
        const auto run = [](const QString &program, const QStringList &arguments) {
            return QProcess::execute(program, arguments) == 0;
        };
        return run(QStringLiteral("openssl"),
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=Trelvan test broker", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-keyout", Path("key.pem"), "-out",
                    Path("cert.pem")}) &&
               run(QStringLiteral("mosquitto_passwd"),
                   {"-c", "-b", Path("passwords"), "agent", "agent-secret"}) &&
               run(QStringLiteral("mosquitto_passwd"),
                   {"-b", Path("passwords"), "reader", "reader-secret"}) &&
               conf.open(QIODevice::WriteOnly) &&
               conf.write(QStringLiteral("per_listener_settings false\nallow_anonymous false\n"
                                         "password_file %1\npersistence false\nuser root\n"
                                         "log_dest stderr\nlistener 1883 127.0.0.1\n"
                                         "listener 8883 127.0.0.1\ncertfile %2\nkeyfile %3\n")
                              .arg(Path("passwords"), Path("cert.pem"), Path("key.pem"))
                              .toUtf8()) > 0;
    }
    bool Start()
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("mosquitto"), {"-c", Path("mosquitto.conf")});
        QByteArray log;
        while (!log.contains(" running") && process.waitForReadyRead(5000))
            log += process.readAll();
        return log.contains(" running");
    }
    void Kill()
    {
        process.kill(); // SIGKILL, to our own child, by its PID
        process.waitForFinished();
    }
};

// A client that records every message of the broker, retained or not.
class Reader
{
public:
    Reader() : mosq(mosquitto_new(nullptr, true, this))
    {
        mosquitto_username_pw_set(mosq, "reader", "reader-secret");
        mosquitto_connect_callback_set(
            mosq, [](mosquitto *m, void *, int) { mosquitto_subscribe(m, nullptr, "#", 1); });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Reader *>(self)->subscribed = true;
        });
        mosquitto_message_callback_set(mosq, [](mosquitto *, void *self,
                                                const mosquitto_message *message) {
            auto *reader = static_cast<Reader *>(self);
            std::lock_guard<std::mutex> lock(reader->mutex);
            reader->messages.append(
                {message->topic,
                 (message->retain ? "retained:" : "") +
                     QByteArray(static_cast<const char *>(message->payload), message->payloadlen)});
        });
        mosquitto_connect(mosq, "127.0.0.1", 1883, 30);
        mosquitto_loop_start(mosq);
    }
    ~Reader()
    {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
    // The payloads that came on topic, "retained:" before a retained one.
    QList<QByteArray> All(const QByteArray &topic)
    {
        std::lock_guard<std::mutex> lock(mutex);
        QList<QByteArray> payloads;
        for (const auto &[on, payload] : messages)
            if (on == topic)
                payloads.append(payload);
        return payloads;
    }
    QByteArray Last(const QByteArray &topic)
    {
        return All(topic).value(All(topic).size() - 1, "-");
    }
    std::atomic<bool> subscribed{false};

private:
    mosquitto *mosq;
    std::mutex mutex;
    QList<std::pair<QByteArray, QByteArray>> messages;
};

// The descriptors above the standard three that a program started now would
// inherit.
QStringList Inheritable()
{
    QStringList open;
    DIR *folder = opendir("/proc/self/fd");
    while (const dirent *entry = folder ? readdir(folder) : nullptr) {
        const int fd = atoi(entry->d_name);
        if (fd > 2 && fd != dirfd(folder) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            open.append(QString::fromLatin1(entry->d_name));
    }
    if (folder)
        closedir(folder);
    return open;
}

// What a refusal says, as a _data table writes it: part when it holds part.
QString Said(const QString &refusal, const QString &part)
{
    return !part.isEmpty() && refusal.contains(part) ? part : refusal;
}

// The publisher's log, written from its thread.
struct Log
{
    std::mutex mutex;
    QStringList lines;
    int Count(const QString &part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(lines.filter(part).size());
    }
};

MqttPublisher::Options Agent(const QString &address, Log *log = nullptr,
                             const QString &password = QStringLiteral("agent-secret"))
{
    MqttPublisher::Options options;
    options.broker = *ParseBrokerAddress(address, nullptr);
    options.password = password;
    options.agent = QStringLiteral("maison");
    options.log = [log](const QString &line) {
        qDebug("%s", qPrintable(line));
        if (log) {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->lines.append(line);
        }
    };
    return options;
}

Device Phone(bool present)
{
    Device device;
    device.seen.record.mac = {0xA4, 0x83, 0xE7, 0x11, 0x22, 0x33};
    device.seen.firstSeen = QDateTime(QDate(2026, 12, 7), QTime(22, 14)).toMSecsSinceEpoch();
    device.seen.lastSeen = QDateTime(QDate(2026, 12, 8), QTime(9, 0)).toMSecsSinceEpoch();
    device.seen.present = present;
    device.row.mac = QStringLiteral("A4:83:E7:11:22:33");
    device.row.ip = QStringLiteral("198.51.100.33");
    device.row.network = QStringLiteral("198.51.100.0/24");
    device.row.interfaceName = QStringLiteral("eth0");
    device.row.name = QStringLiteral("iphone");
    device.row.maker = QStringLiteral("Apple, Inc.");
    return device;
}

const QByteArray Config = "homeassistant/device_tracker/trelvan_maison_a483e7112233/config";
const QByteArray State = "trelvan/maison/a483e7112233/state";
const QByteArray Attributes = "trelvan/maison/a483e7112233/attributes";
const QByteArray Status = "trelvan/maison/status";

} // namespace

class TestPublish : public QObject
{
    Q_OBJECT
public:
    explicit TestPublish(QString whyNoBroker) : notIsolated(whyNoBroker), noBroker(whyNoBroker) {}

private:
    QString notIsolated; // why there is no namespace of our own
    QString noBroker;
    Broker broker;

private slots:
    void initTestCase()
    {
        if (noBroker.isEmpty() &&
            QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {"/usr/sbin", "/usr/bin"})
                .isEmpty())
            noBroker = QStringLiteral("Debian's mosquitto is not installed");
        if (noBroker.isEmpty() && !(broker.Prepare() && broker.Start()))
            noBroker = QStringLiteral("the broker did not start");
        mosquitto_lib_init();
    }

    void brokerAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("parsed"); // Text(), or a word of the refusal
        const auto row = [](const char *text, const char *parsed) {
            QTest::newRow(text) << QString::fromUtf8(text) << QString::fromUtf8(parsed);
        };
        row("mqtt://broker", "mqtt://broker:1883");
        row("MQTTS://ha@broker.example:8884/", "mqtts://ha@broker.example:8884");
        row("mqtts://broker", "mqtts://broker:8883");
        row("mqtt://[2001:db8::1]:1884", "mqtt://[2001:db8::1]:1884");
        row("mqtt://ha:secret@broker", "mot de passe");
        row("http://broker", "commence");
        row("mqtt://broker/trelvan", "serveur");
        row("mqtt://broker:0", "port");
        row("mqtt://broker:65536", "port");
        row("mqtt://broker:", "port");
        row("mqtt://ha@", "serveur");
        row("mqtt://bro ker", "serveur");
        row("mqtt://broker+#", "serveur");
        row("mqtt://[broker]", "IPv6");
    }
    void brokerAddress()
    {
        QFETCH(QString, text);
        QFETCH(QString, parsed);
        QString error;
        const auto address = ParseBrokerAddress(text, &error);
        QCOMPARE(address ? address->Text() : Said(error, parsed), parsed);
        QVERIFY(!error.contains(QLatin1String("secret")));
    }

    // The outbox without a broker, by a script of steps: "a=1,b=2" a device's
    // messages, "-a" a removal, "e:x" an event, "next" what is handed out
    // ("E:x" for an event, "none"), "back" the last one handed back,
    // "reconnect" a new connection. At most two events and three topics.
    void outbox_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("handed");
        const auto row = [](const char *name, const char *script, const char *handed) {
            QTest::newRow(name) << QString::fromUtf8(script).split(' ')
                                << QString::fromUtf8(handed);
        };
        row("changes only", "a=1,b=2 next next next a=1,b=3 next next", "a=1 b=2 none b=3 none");
        row("all again on reconnection", "a=1 next reconnect next", "a=1 dropped:0 a=1");
        row("a removal once", "a=1 next -a next reconnect next", "a=1 a= dropped:0 none");
        row("a removal never sent", "-a next -a next", "a= a=");
        row("retained before events", "e:x a=1 next next next", "a=1 E:x none");
        row("events bounded", "e:1 e:2 e:3 e:4 next next next reconnect e:5 e:6 e:7 next next",
            "drop E:3 E:4 none dropped:2 drop E:6 E:7");
        row("topics bounded", "a=1,b=1,c=1 d=1 e=1 next next next a=2 next next",
            "too-many a=1 b=1 c=1 a=2 none");
        row("removals bounded", "a=1,b=1,c=1 next next next -d next", "a=1 b=1 c=1 none");
        row("an event back first", "e:1 e:2 next back next next", "E:1 E:1 E:2");
        row("a removal back", "-a next back next", "a= a=");
        row("a payload back", "a=1 next back next next", "a=1 a=1 none");
        row("back after a newer payload", "a=1 next a=2 back next next", "a=1 a=2 none");
    }
    void outbox()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, handed);
        Outbox outbox("events", 2, 3);
        QStringList said;
        Outgoing last;
        for (const QString &step : script) {
            if (step == QLatin1String("next")) {
                said << (!outbox.Next(&last) ? QStringLiteral("none")
                         : last.retain       ? QString::fromUtf8(last.topic + '=' + last.payload)
                                             : QString::fromUtf8("E:" + last.payload));
                QCOMPARE(last.topic == "events", !last.retain);
            } else if (step == QLatin1String("back")) {
                outbox.PutBack(last);
            } else if (step == QLatin1String("reconnect")) {
                said << QStringLiteral("dropped:%1").arg(outbox.Reconnected());
            } else if (step.startsWith(QLatin1String("e:"))) {
                if (outbox.AddEvent(step.mid(2).toUtf8()))
                    said << QStringLiteral("drop");
            } else if (step.startsWith('-')) {
                outbox.Forget({{step.mid(1).toUtf8(), {}}});
            } else {
                std::vector<Message> messages;
                for (const QString &message : step.split(','))
                    messages.push_back(
                        {message.section('=', 0, 0).toUtf8(), message.section('=', 1).toUtf8()});
                if (outbox.SetRetained(messages))
                    said << QStringLiteral("too-many");
            }
        }
        QCOMPARE(said.join(' '), handed);
        QCOMPARE(outbox.Pending(), false);
    }

    void inFlight()
    {
        InFlight inFlight(2);
        inFlight.Handed(1);
        inFlight.Handed(2);
        QVERIFY(!inFlight.Room());
        QVERIFY(inFlight.Acknowledged(1));
        QVERIFY(!inFlight.Acknowledged(1));
        QVERIFY(inFlight.Room() && inFlight.Holds(2) && !inFlight.Holds(1));
        QVERIFY(inFlight.Acknowledged(2) && inFlight.Empty());
    }

    // Topics carry only the cleaned agent name and the MAC's digits; every
    // text goes out as JSON text only.
    void messages()
    {
        QCOMPARE(AgentName(QStringLiteral("Salon.Maison #1/+É")),
                 QStringLiteral("salon_maison__1___"));
        QCOMPARE(AgentName(QStringLiteral("./#+")), QString());
        QCOMPARE(MacDigits(QStringLiteral("A4-83-E7-11-22-3G")), QByteArray());
        Device device = Phone(true);
        device.row.name = QStringLiteral("x\"}\n#+/\u2028y");
        const auto sent = DeviceMessages(QStringLiteral("maison"), device);
        QCOMPARE(sent.size(), std::size_t(3));
        QCOMPARE(sent[0].topic + sent[1].topic + sent[2].topic, Config + State + Attributes);
        QJsonParseError error;
        const QJsonObject discovery = QJsonDocument::fromJson(sent[0].payload, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(discovery.value("name").toString(), QStringLiteral("x\"}#+/y"));
        QCOMPARE(discovery.value("unique_id").toString(),
                 QStringLiteral("trelvan_maison_a483e7112233"));
        QCOMPARE(discovery.value("state_topic").toString() + ' ' +
                     discovery.value("json_attributes_topic").toString() + ' ' +
                     discovery.value("availability_topic").toString(),
                 QString::fromLatin1(State + ' ' + Attributes + ' ' + Status));
        QCOMPARE(QJsonDocument(discovery.value("device").toObject()).toJson(QJsonDocument::Compact),
                 QByteArray("{\"connections\":[[\"mac\",\"a4:83:e7:11:22:33\"]],\"manufacturer\":"
                            "\"Apple, Inc.\",\"name\":\"x\\\"}#+/y\"}"));
        QCOMPARE(discovery.value("source_type").toString() +
                     discovery.value("payload_home").toString() +
                     discovery.value("payload_not_home").toString(),
                 QStringLiteral("routerhomenot_home"));
        const QJsonObject attributes = QJsonDocument::fromJson(sent[2].payload).object();
        QVERIFY(!attributes.contains("type") && !attributes.contains("ipv6"));
        QCOMPARE(attributes.value("ip").toString(), QStringLiteral("198.51.100.33"));
        QCOMPARE(attributes.value("network").toString(), QStringLiteral("198.51.100.0/24"));
        QVERIFY(QDateTime::fromString(attributes.value("first_seen").toString(), Qt::ISODate) ==
                QDateTime::fromMSecsSinceEpoch(device.seen.firstSeen));
        QVERIFY(attributes.value("first_seen")
                    .toString()
                    .contains(QRegularExpression("[+-]\\d\\d:\\d\\d$|Z$")));
        device.row.name.clear();
        QCOMPARE(DisplayName(device), QStringLiteral("Apple, Inc. 11:22:33"));
        device.row.comment = QStringLiteral("Téléphone de Léa");
        QCOMPARE(DisplayName(device), device.row.comment);
        QVERIFY(DeviceMessages(QStringLiteral("mai/son"), device).empty());

        // What the device says it is: its own maker before its card's, its
        // model, its type's key; markup stays text, controls go.
        device.row.identity.type = identify::DeviceType::Phone;
        device.row.identity.model = QStringLiteral("<b>iPhone</b>\x1b[2J 15");
        device.row.identity.manufacturer = QStringLiteral("Apple\u2028 Inc.\n");
        device.row.ipv6 = QStringList{"fe80::1", "2001:db8::1"};
        const auto identified = DeviceMessages(QStringLiteral("maison"), device);
        QCOMPARE(
            QJsonDocument(
                QJsonDocument::fromJson(identified[0].payload).object().value("device").toObject())
                .toJson(QJsonDocument::Compact),
            QByteArray("{\"connections\":[[\"mac\",\"a4:83:e7:11:22:33\"]],\"manufacturer\":"
                       "\"Apple Inc.\",\"model\":\"<b>iPhone</b>[2J 15\",\"name\":"
                       "\"Téléphone de Léa\"}"));
        QCOMPARE(QJsonDocument::fromJson(identified[2].payload).object().value("type").toString(),
                 QStringLiteral("phone"));
        QCOMPARE(QJsonDocument::fromJson(identified[2].payload).object().value("ipv6").toArray(),
                 QJsonArray({"fe80::1", "2001:db8::1"}));
    }

    void password()
    {
        QTemporaryDir dir;
        QFile file(dir.filePath("password"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("s3cret\r\nnext line\n") > 0);
        file.close();
        QString password, error;
        QVERIFY(ReadPassword(file.fileName(), &password, &error));
        QCOMPARE(password, QStringLiteral("s3cret"));
        QVERIFY(!ReadPassword(dir.filePath("none"), &password, &error));
        QVERIFY(file.resize(0) && !ReadPassword(file.fileName(), &password, &error));
        QVERIFY(error.contains(QLatin1String("vide")));
        qputenv("TRELVAN_MQTT_PASSWORD", "from-env");
        QVERIFY(ReadPassword(QString(), &password, &error));
        QCOMPARE(password, QStringLiteral("from-env"));
        QVERIFY(!qEnvironmentVariableIsSet("TRELVAN_MQTT_PASSWORD"));
    }

    void publishesHomeAssistantsWay()
    {
        if (!noBroker.isEmpty())
            QSKIP(qPrintable(noBroker));
        Reader live;
        QTRY_VERIFY(live.subscribed);
        {
            MqttPublisher agent(Agent(QStringLiteral("mqtt://agent@127.0.0.1")));
            QString error;
            QVERIFY2(agent.Start(&error), qPrintable(error));
            agent.SetDevice(Phone(true));
            agent.PublishEvent({{"event", "appeared"}, {"mac", "A4:83:E7:11:22:33"}});
            QTRY_COMPARE(
                live.All("trelvan/maison/event"),
                QList<QByteArray>{"{\"event\":\"appeared\",\"mac\":\"A4:83:E7:11:22:33\"}"});
            Reader later;
            QTRY_COMPARE(later.Last(State), QByteArray("retained:home"));
            QCOMPARE(later.Last(Status), QByteArray("retained:online"));
            QVERIFY(
                later.Last(Config).contains("\"availability_topic\":\"trelvan/maison/status\""));
            QVERIFY(later.Last(Attributes).contains("\"last_seen\":\"2026-12-08T09:00:00"));
            agent.SetDevice(Phone(false));
            QTRY_COMPARE(later.Last(State), QByteArray("not_home"));
            agent.ForgetDevice(QStringLiteral("a4:83:e7:11:22:33"));
            QTRY_COMPARE(later.Last(Config), QByteArray());
            // One an earlier run published, that this one never did.
            agent.ForgetDevice(QStringLiteral("02:00:5e:00:00:01"));
            QTRY_COMPARE(
                later.All("homeassistant/device_tracker/trelvan_maison_02005e000001/config"),
                QList<QByteArray>{QByteArray()});
        }
        Reader after;
        QTRY_COMPARE(after.Last(Status), QByteArray("retained:offline")); // said on the way out
        QTest::qWait(200);
        QCOMPARE(after.Last(State), QByteArray("-")); // forgotten
    }

    // kill -9 of the publishing process: the broker's will.
    void willSaysOfflineWhenKilled()
    {
        if (!noBroker.isEmpty())
            QSKIP(qPrintable(noBroker));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TRELVAN_MQTT_PASSWORD"), QStringLiteral("agent-secret"));
        child.setProcessEnvironment(environment);
        // This very program, by the link the kernel keeps: the path Qt would
        // read from it may lie outside the mount namespace made above (in a
        // chroot, for one).
        child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--publisher")});
        QVERIFY(child.waitForReadyRead(10000));
        QCOMPARE(child.readAll(),
                 QByteArray("connected, no password in the environment, nothing inheritable\n"));
        Reader reader;
        QTRY_COMPARE(reader.Last(Status), QByteArray("retained:online"));
        child.kill();
        child.waitForFinished();
        QTRY_COMPARE(reader.Last(Status), QByteArray("offline"));
    }

    // A broker that takes every message and acknowledges none, again and
    // again: what the publisher holds unacknowledged stays within its bound
    // (libmosquitto sends the same messages again on each connection, and no
    // more), and once a connection acknowledges, everything goes through.
    void boundedAgainstSilentBroker()
    {
        if (!notIsolated.isEmpty())
            QSKIP(qPrintable(notIsolated));
        constexpr int Reconnections = 20;
        constexpr int Devices = 400;
        SilentBroker silent(Reconnections + 1, true);
        QVERIFY(silent.port);
        MqttPublisher::Options options =
            Agent(QStringLiteral("mqtt://127.0.0.1:%1").arg(silent.port), nullptr, QString());
        options.retryMs = 10;
        MqttPublisher agent(options);
        QString error;
        QVERIFY2(agent.Start(&error), qPrintable(error));
        for (int i = 0; i < Devices; ++i) {
            Device device = Phone(true);
            device.seen.record.mac = {2,
                                      0,
                                      0,
                                      0,
                                      static_cast<unsigned char>(i / 256),
                                      static_cast<unsigned char>(i % 256)};
            agent.SetDevice(device);
        }
        std::size_t most = 0;
        QElapsedTimer waiting;
        waiting.start();
        while (silent.Connections() <= Reconnections && waiting.elapsed() < 60000) {
            most = std::max(most, agent.Unacknowledged());
            QTest::qWait(20);
        }
        QCOMPARE(silent.Connections(), Reconnections + 1);
        QCOMPARE(most, MqttPublisher::MaxInFlight);
        const auto connections = silent.Received();
        std::set<int> ids;
        for (int i = 0; i < Reconnections; ++i) {
            QVERIFY2(connections[std::size_t(i)].size() <= MqttPublisher::MaxInFlight,
                     qPrintable(QString::number(connections[std::size_t(i)].size())));
            ids.insert(connections[std::size_t(i)].begin(), connections[std::size_t(i)].end());
        }
        QCOMPARE(ids.size(), MqttPublisher::MaxInFlight); // the same ones, sent again
        // The last connection acknowledges: every device and "online" go.
        QTRY_VERIFY_WITH_TIMEOUT(silent.Received().back().size() >= std::size_t(3 * Devices + 1),
                                 20000);
        QTRY_COMPARE(agent.Unacknowledged(), std::size_t(0));
    }

    // The broker restarts without its store: everything comes back, and of
    // the events meant for it while it was away the newest two.
    void republishesAfterBrokerRestart()
    {
        if (!noBroker.isEmpty())
            QSKIP(qPrintable(noBroker));
        Log log;
        {
            MqttPublisher::Options options = Agent(QStringLiteral("mqtt://agent@127.0.0.1"), &log);
            options.maxQueuedEvents = 2;
            MqttPublisher agent(options);
            QString error;
            QVERIFY2(agent.Start(&error), qPrintable(error));
            agent.SetDevice(Phone(true));
            broker.Kill();
            QTRY_VERIFY(!agent.Connected());
            QElapsedTimer calls;
            calls.start();
            for (int i = 1; i <= 4; ++i)
                agent.PublishEvent({{"event", QString::number(i)}});
            QVERIFY(calls.elapsed() < 50);
            QVERIFY(broker.Start());
            Reader reader;
            QTRY_VERIFY(reader.subscribed); // before the publisher's first retry, after 1 s
            QTRY_COMPARE_WITH_TIMEOUT(reader.Last(State), QByteArray("home"), 10000);
            QTRY_COMPARE(reader.All("trelvan/maison/event"),
                         (QList<QByteArray>{"{\"event\":\"3\"}", "{\"event\":\"4\"}"}));
            QVERIFY(reader.Last(Config).startsWith('{'));
        }
        QCOMPARE(log.Count(QStringLiteral("perdue")), 1);
        QCOMPARE(log.Count(QStringLiteral("les plus anciens")), 1);
        QCOMPARE(log.Count(QStringLiteral("2 événement(s)")), 1);
        QCOMPARE(log.Count(QStringLiteral("rétablie")), 1);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("authority"); // 0 the system's, 1 caFile, 2 the system's as ours
        QTest::addColumn<QString>("error"); // empty: Start succeeds
        const auto row = [](const char *name, const char *address, const char *password,
                            int authority, const char *error) {
            QTest::newRow(name) << QString::fromUtf8(address) << QString::fromUtf8(password)
                                << authority << QString::fromUtf8(error);
        };
        const char *secret = "agent-secret";
        row("wrong password", "mqtt://agent@127.0.0.1", "wrong", 0,
            "refuse l'identification «\u00a0agent\u00a0»");
        row("unknown host", "mqtt://agent@broker.invalid", secret, 0,
            "introuvable\u00a0: broker.invalid");
        row("tls, system authorities", "mqtts://agent@127.0.0.1", secret, 0, "certificat");
        row("tls, its own authority", "mqtts://agent@127.0.0.1", secret, 1, "");
        row("tls, the system's holding it", "mqtts://agent@127.0.0.1", secret, 2, "");
        row("tls, another name", "mqtts://agent@localhost", secret, 1, "certificat");
        row("nobody listens", "mqtt://agent@127.0.0.1:1", secret, 0, "");
    }
    void refusals()
    {
        if (!noBroker.isEmpty())
            QSKIP(qPrintable(noBroker));
        QFETCH(QString, address);
        QFETCH(QString, password);
        QFETCH(int, authority);
        QFETCH(QString, error);
        Log log;
        MqttPublisher::Options options = Agent(address, &log, password);
        options.caFile = authority == 1 ? broker.Path("cert.pem") : QString();
        if (authority == 2) // where OpenSSL finds the system's authorities
            qputenv("SSL_CERT_FILE", broker.Path("cert.pem").toLocal8Bit());
        const auto restore = qScopeGuard([] { qunsetenv("SSL_CERT_FILE"); });
        MqttPublisher agent(options);
        QString why;
        QElapsedTimer start;
        start.start();
        QCOMPARE(agent.Start(&why) ? QString() : Said(why, error), error);
        QVERIFY(start.elapsed() < 5000);
        if (address.endsWith(QLatin1String(":1")))
            QCOMPARE(log.Count(QStringLiteral("injoignable (Connection refused)")), 1);
        else if (error.isEmpty())
            QVERIFY(agent.Connected());
    }

    void cleanupTestCase()
    {
        if (broker.process.state() != QProcess::NotRunning)
            broker.Kill();
    }
};

// The process that willSaysOfflineWhenKilled kills: its password from the
// environment, the way the service gives it, and then neither in the
// environment nor where /proc shows the one the program started with; every
// descriptor (the broker's socket and libmosquitto's pair among them)
// close-on-exec.
int RunPublisher()
{
    QString password, error;
    ReadPassword(QString(), &password, &error);
    MqttPublisher::Options options = Agent(QStringLiteral("mqtt://agent@127.0.0.1"));
    options.password = password;
    MqttPublisher agent(options);
    if (!agent.Start(&error) || !agent.Connected())
        return 1;
    agent.SetDevice(Phone(true));
    QFile environment(QStringLiteral("/proc/self/environ"));
    const bool shown =
        !environment.open(QIODevice::ReadOnly) || environment.readAll().contains(password.toUtf8());
    const QStringList inheritable = Inheritable();
    std::printf("connected, %s, %s\n",
                qEnvironmentVariableIsSet("TRELVAN_MQTT_PASSWORD") || shown
                    ? "the password still in the environment"
                    : "no password in the environment",
                inheritable.isEmpty() ? "nothing inheritable"
                                      : qPrintable(inheritable.join(' ') + " inheritable"));
    std::fflush(stdout);
    for (;;)
        pause();
}

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--publisher") == 0)
        return RunPublisher();
    const QString whyNoBroker = Isolate();
    QCoreApplication app(argc, argv);
    TestPublish test(whyNoBroker);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_publish.moc"
