/*
 * Talks to bluetoothd over D-Bus to list adapters and devices and to open serial-port connections
 * through the Profile API. Lookups read GetManagedObjects with a blocking call. connect() starts a
 * coroutine that checks the device's properties, makes sure the Profile1 object is registered,
 * records a Pending entry and sends ConnectProfile. While that call is outstanding, bluetoothd
 * calls the exported Profile's NewConnection with the socket; the socket is kept in the Pending
 * entry and handed to the caller once ConnectProfile answers. A generation count, bumped on each
 * owner change of "org.bluez", keeps a registration answered for an earlier bluetoothd from
 * counting for the current one.
 */
#include "PrinterKit/bluez/BlueZStack.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QMap>
#include <QPointer>

#include "Async/Async.h"
#include "PrinterKit/bluez/SocketChannel.h"

namespace PrinterKit::BlueZ {

namespace {

using Interfaces = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, Interfaces>;

constexpr const char* objectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* properties = "org.freedesktop.DBus.Properties";
constexpr const char* deviceInterface = "org.bluez.Device1";
constexpr const char* adapterInterface = "org.bluez.Adapter1";
constexpr const char* profileManager = "org.bluez.ProfileManager1";
// A lookup that bluetoothd has not answered by then has failed; the transport gives up sooner.
constexpr int lookupCallTimeoutMs = 25'000;

// The address as BlueZ writes it: upper case, ':' between the groups.
QString blueZAddress(const std::string& address) {
  // Dashes become colons and letters upper case, so "aa-bb-cc-dd-ee-ff" becomes
  // "AA:BB:CC:DD:EE:FF"; a colon-separated input passes through with only its case changed.
  return QString::fromStdString(address).toUpper().replace(QLatin1Char('-'), QLatin1Char(':'));
}

// The objects of "org.bluez", or none when bluetoothd does not answer.
std::optional<ManagedObjects> managedObjects(QDBusConnection bus) {
  const QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(BlueZStack::service), QStringLiteral("/"),
      QString::fromLatin1(objectManager), QStringLiteral("GetManagedObjects"));
  // A blocking call, so the calling thread waits up to lookupCallTimeoutMs for bluetoothd.
  const QDBusMessage reply = bus.call(call, QDBus::Block, lookupCallTimeoutMs);
  // An error reply, such as bluetoothd not owning the name, and an empty reply both count as no
  // answer.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  const QVariant first = reply.arguments().constFirst();
  // The object manager's a{oa{sa{sv}}} reply arrives as a QDBusArgument, and it is demarshalled
  // into the nested maps only in that form.
  if (!first.canConvert<QDBusArgument>()) return std::nullopt;
  ManagedObjects objects;
  first.value<QDBusArgument>() >> objects;
  return objects;
}

// The id is the device's D-Bus object path, which connectTask later uses as the target of its
// calls. Each of address, name and class is filled only when the property is present with the
// expected type; otherwise it keeps its default.
BluetoothStack::Device deviceOf(const QString& path, const QVariantMap& values) {
  BluetoothStack::Device device;
  device.id = path.toStdString();
  const QVariant address = values.value(QStringLiteral("Address"));
  if (address.typeId() == QMetaType::QString) device.address = address.toString().toStdString();
  const QVariant name = values.value(QStringLiteral("Name"));
  if (name.typeId() == QMetaType::QString) device.name = name.toString().toStdString();
  const QVariant cls = values.value(QStringLiteral("Class"));
  if (cls.typeId() == QMetaType::UInt) device.classOfDevice = cls.toUInt();
  return device;
}

// The errno value whose English text (as older BlueZ sends it) is `message`, or 0.
int errnoOfText(const QString& message) {
  const QByteArray text = message.toUtf8();
  // strerrordesc_np gives the English description of an errno value regardless of locale, so an
  // exact match such as "Connection refused" maps back to ECONNREFUSED.
  for (int e = 1; e < 134; ++e) {
    const char* description = ::strerrordesc_np(e);
    if (description && text == description) return e;
  }
  return 0;
}

// The errno value a "br-connection-*" text of BlueZ 5.62 and later stands for, or 0.
int errnoOfReason(const QString& message) {
  // Built once, on the first call; an unknown message gives 0, which sends failure() on to the
  // strerror texts.
  static const std::map<QString, int> reasons = {
      {QStringLiteral("br-connection-already-connected"), EALREADY},
      {QStringLiteral("br-connection-page-timeout"), EHOSTDOWN},
      {QStringLiteral("br-connection-profile-unavailable"), ENOPROTOOPT},
      {QStringLiteral("br-connection-sdp-search"), EHOSTUNREACH},
      {QStringLiteral("br-connection-create-socket"), EIO},
      {QStringLiteral("br-connection-invalid-arguments"), EINVAL},
      {QStringLiteral("br-connection-adapter-not-powered"), EBADFD},
      {QStringLiteral("br-connection-not-supported"), EOPNOTSUPP},
      {QStringLiteral("br-connection-bad-socket"), EBADFD},
      {QStringLiteral("br-connection-memory-allocation"), ENOMEM},
      {QStringLiteral("br-connection-busy"), EBUSY},
      {QStringLiteral("br-connection-concurrent-connection-limit"), EMLINK},
      {QStringLiteral("br-connection-timeout"), ETIMEDOUT},
      {QStringLiteral("br-connection-refused"), ECONNREFUSED},
      {QStringLiteral("br-connection-aborted-by-remote"), ECONNRESET},
      {QStringLiteral("br-connection-aborted-by-local"), ECONNABORTED},
      {QStringLiteral("br-connection-lmp-protocol-error"), EPROTO},
      {QStringLiteral("br-connection-canceled"), ECANCELED},
      {QStringLiteral("br-connection-key-missing"), ENOKEY},
      {QStringLiteral("br-connection-unknown"), ENOSYS},
  };
  const auto found = reasons.find(message);
  return found == reasons.end() ? 0 : found->second;
}

// The errno value BlueZ derives an error name from, for names that carry no text of their own.
int errnoOfName(const QString& name) {
  // Used only after the message text gave no errno, as a last specific answer before the EIO
  // fallback in failure().
  static const std::map<QString, int> names = {
      {QStringLiteral("org.bluez.Error.InProgress"), EINPROGRESS},
      {QStringLiteral("org.bluez.Error.AlreadyConnected"), EISCONN},
      {QStringLiteral("org.bluez.Error.AlreadyExists"), EEXIST},
      {QStringLiteral("org.bluez.Error.DoesNotExist"), ENOENT},
      {QStringLiteral("org.bluez.Error.InvalidArguments"), EINVAL},
      {QStringLiteral("org.bluez.Error.NotAuthorized"), EACCES},
      {QStringLiteral("org.bluez.Error.NotPermitted"), EPERM},
      {QStringLiteral("org.bluez.Error.Rejected"), EACCES},
      {QStringLiteral("org.bluez.Error.AuthenticationFailed"), EACCES},
      {QStringLiteral("org.bluez.Error.NotConnected"), ENOTCONN},
  };
  const auto found = names.find(name);
  return found == names.end() ? 0 : found->second;
}

// Taken from the file descriptor D-Bus delivered, which closes its own copy.
int duplicate(const QDBusUnixFileDescriptor& fd) {
  if (!fd.isValid()) return -1;
  // Returns the lowest free descriptor with close-on-exec set, or -1 when fcntl fails, which
  // NewConnection treats like an invalid descriptor.
  return ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

}  // namespace

// The org.bluez.Profile1 object bluetoothd calls.
class BlueZStack::Profile : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.bluez.Profile1")

 public:
  // Parented to the stack, so it is destroyed with it; it holds a reference to the stack rather
  // than owning anything.
  explicit Profile(BlueZStack& stack) : QObject(&stack), stack_(stack) {}

 public slots:
  // Runs while a ConnectProfile call from connectTask is still outstanding. The descriptor is
  // duplicated first because the D-Bus wrapper closes its own copy. The error replies go back to
  // bluetoothd through QDBusContext.
  void NewConnection(const QDBusObjectPath& device, const QDBusUnixFileDescriptor& fd,
                     const QVariantMap& /*properties*/) {
    const int own = duplicate(fd);
    if (own < 0) {
      sendErrorReply(QStringLiteral("org.bluez.Error.Rejected"),
                     QStringLiteral("The socket could not be taken"));
      return;
    }
    // Only devices with a Pending entry may hand over a socket, which is also the precondition
    // newConnection relies on when it skips the end check on its lookup.
    if (!stack_.pending_.count(device.path())) {
      // Nobody asked for this connection.
      ::shutdown(own, SHUT_RDWR);
      ::close(own);
      sendErrorReply(QStringLiteral("org.bluez.Error.Rejected"),
                     QStringLiteral("No connection was requested"));
      return;
    }
    stack_.newConnection(device.path(), own);
  }
  void RequestDisconnection(const QDBusObjectPath& device) {
    // bluetoothd asks to drop a link; only channels already handed to a caller are closed.
    stack_.disconnectRequested(device.path());
  }
  // bluetoothd dropped the registration, so the next connect registers again.
  void Release() { stack_.released(); }

 private:
  BlueZStack& stack_;
};

struct BlueZStack::Pending {
  std::shared_ptr<SocketChannel> channel;
};

// The watcher follows owner changes of "org.bluez" from construction on, so a restart of
// bluetoothd drops and renews the registration.
BlueZStack::BlueZStack(QDBusConnection bus, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      profile_(new Profile(*this)),
      watcher_(QString::fromLatin1(service), bus_, QDBusServiceWatcher::WatchForOwnerChange) {
  // ExportAllSlots makes NewConnection, RequestDisconnection and Release callable by bluetoothd at
  // profilePath; the profile is registered with bluetoothd later, in ensureRegistered.
  bus_.registerObject(QString::fromLatin1(profilePath), profile_, QDBusConnection::ExportAllSlots);
  QObject::connect(
      &watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
      [this](const QString&, const QString&, const QString& newOwner) { ownerChanged(newOwner); });
}

BlueZStack::~BlueZStack() { bus_.unregisterObject(QString::fromLatin1(profilePath)); }

// Throws when bluetoothd gives no answer, while pairedDevices() returns an empty list in the same
// case. The stored address is upper-cased before comparing, so its case does not matter.
std::optional<BluetoothStack::Device> BlueZStack::device(const std::string& address) {
  const std::optional<ManagedObjects> objects = managedObjects(bus_);
  if (!objects) throw SPPPrinterFailure::bluetoothNotReady();
  const QString wanted = blueZAddress(address);
  for (auto object = objects->cbegin(); object != objects->cend(); ++object) {
    const auto device = object.value().find(QString::fromLatin1(deviceInterface));
    if (device == object.value().end()) continue;
    if (device->value(QStringLiteral("Address")).toString().toUpper() == wanted) {
      return deviceOf(object.key().path(), *device);
    }
  }
  return std::nullopt;
}

std::vector<BluetoothStack::Device> BlueZStack::pairedDevices() {
  std::vector<Device> devices;
  const std::optional<ManagedObjects> objects = managedObjects(bus_);
  if (!objects) return devices;
  // The object manager's order: by object path, which is the order bluetoothd lists them in.
  for (auto object = objects->cbegin(); object != objects->cend(); ++object) {
    const auto device = object.value().find(QString::fromLatin1(deviceInterface));
    if (device == object.value().end()) continue;
    // Devices that are known but not paired are left out.
    if (!device->value(QStringLiteral("Paired")).toBool()) continue;
    devices.push_back(deviceOf(object.key().path(), *device));
  }
  return devices;
}

std::vector<BluetoothStack::Adapter> BlueZStack::adapters() {
  const std::optional<ManagedObjects> objects = managedObjects(bus_);
  if (!objects) throw SPPPrinterFailure::bluetoothNotReady();
  std::vector<Adapter> adapters;
  for (auto object = objects->cbegin(); object != objects->cend(); ++object) {
    const auto adapter = object.value().find(QString::fromLatin1(adapterInterface));
    if (adapter == object.value().end()) continue;
    Adapter found;
    found.id = object.key().path().toStdString();
    const QVariant address = adapter->value(QStringLiteral("Address"));
    if (address.typeId() == QMetaType::QString) found.address = address.toString().toStdString();
    const QVariant name = adapter->value(QStringLiteral("Name"));
    if (name.typeId() == QMetaType::QString) found.name = name.toString().toStdString();
    // A missing or non-boolean Powered property reads as false.
    found.powered = adapter->value(QStringLiteral("Powered")).toBool();
    adapters.push_back(std::move(found));
  }
  return adapters;
}

void BlueZStack::connect(const Device& device, std::function<void(Connection)> done) {
  // Returns at the first co_await; the task keeps itself alive and reports only through `done`.
  connectTask(device, std::move(done));
}

QCoro::Task<> BlueZStack::connectTask(Device device, std::function<void(Connection)> done) {
  // Nobody awaits this task: every way out calls `done` once, and nothing escapes.
  const QPointer<BlueZStack> self(this);
  const QString path = QString::fromStdString(device.id);
  try {
    QDBusMessage getAll =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), path,
                                       QString::fromLatin1(properties), QStringLiteral("GetAll"));
    getAll << QString::fromLatin1(deviceInterface);
    const QDBusPendingCall stateCall = bus_.asyncCall(getAll);
    const QDBusMessage state = co_await stateCall;
    if (!self) {
      done(SPPPrinterFailure::bluetoothNotReady());
      co_return;
    }
    if (state.type() == QDBusMessage::ErrorMessage) {
      done(failure(state.errorName(), state.errorMessage()));
      co_return;
    }
    const QVariantMap values = qdbus_cast<QVariantMap>(state.arguments().value(0));
    // Checked before registering or connecting: an unpaired device gives notPaired, named by its
    // address when known and else by its object path.
    if (!values.value(QStringLiteral("Paired")).toBool()) {
      done(SPPPrinterFailure::notPaired(device.address.value_or(device.id)));
      co_return;
    }
    const QStringList uuids = values.value(QStringLiteral("UUIDs")).toStringList();
    // The UUID list is compared without regard to case.
    if (!uuids.contains(QString::fromLatin1(serialPortUUID), Qt::CaseInsensitive)) {
      done(SPPPrinterFailure::noSerialPort());
      co_return;
    }
    // A second connect to the same device while one is under way is refused with the InProgress
    // failure.
    if (pending_.count(path)) {
      done(failure(QStringLiteral("org.bluez.Error.InProgress"), QStringLiteral("In Progress")));
      co_return;
    }
    const bool registered = co_await ensureRegistered();
    if (!self) {
      done(SPPPrinterFailure::bluetoothNotReady());
      co_return;
    }
    if (!registered) {
      done(failure(QStringLiteral("org.bluez.Error.AlreadyExists"),
                   QStringLiteral("UUID already registered")));
      co_return;
    }
    // Checked again because another connectTask may have inserted this path while ensureRegistered
    // was awaited.
    if (pending_.count(path)) {
      done(failure(QStringLiteral("org.bluez.Error.InProgress"), QStringLiteral("In Progress")));
      co_return;
    }
    const auto pending = std::make_shared<Pending>();
    // The entry must exist before ConnectProfile is sent, since NewConnection refuses any device
    // without one.
    pending_[path] = pending;
    QDBusMessage connectProfile = QDBusMessage::createMethodCall(
        QString::fromLatin1(service), path, QString::fromLatin1(deviceInterface),
        QStringLiteral("ConnectProfile"));
    connectProfile << QString::fromLatin1(serialPortUUID);
    // No time limit of D-Bus's own: the caller waits as long as it wants.
    const QDBusPendingCall connectCall = bus_.asyncCall(connectProfile, INT_MAX);
    const QDBusMessage reply = co_await connectCall;
    if (!self) {
      // NewConnection may already have stored a socket; it is closed so it does not outlive the
      // request.
      if (pending->channel) pending->channel->close();
      done(SPPPrinterFailure::bluetoothNotReady());
      co_return;
    }
    // Only this request's own entry is erased, and this is done before the error check so that a
    // failed request does not block the next connect.
    if (const auto entry = pending_.find(path);
        entry != pending_.end() && entry->second == pending) {
      pending_.erase(entry);
    }
    if (reply.type() == QDBusMessage::ErrorMessage) {
      // A socket may have arrived before bluetoothd reported the error; it is closed, not
      // returned.
      if (pending->channel) pending->channel->close();
      done(failure(reply.errorName(), reply.errorMessage()));
      co_return;
    }
    if (!pending->channel) {
      // bluetoothd still had a link up and handed over no new socket.
      done(SPPPrinterFailure::openFailed(0));
      co_return;
    }
    // Kept as a weak reference so that RequestDisconnection can close the channel while the caller
    // owns it.
    channels_[path] = pending->channel;
    done(std::shared_ptr<BluetoothChannel>(pending->channel));
  } catch (const std::exception& e) {
    note(std::string("connecting failed: ") + e.what());
    // Any exception becomes openFailed(-1), so `done` is still called once.
    done(SPPPrinterFailure::openFailed(-1));
  }
}

QCoro::Task<bool> BlueZStack::ensureRegistered() {
  // Already registered for the current owner: no call is made.
  if (registered_) co_return true;
  const std::uint64_t generation = generation_;
  // One registration at a time: callers that come while one is under way (the one made when
  // bluetoothd came back, say) wait for its answer instead of being refused as a second one.
  if (!registering_ || registeringGeneration_ != generation) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(service), QStringLiteral("/org/bluez"),
        QString::fromLatin1(profileManager), QStringLiteral("RegisterProfile"));
    QVariantMap options;
    options.insert(QStringLiteral("Role"), QStringLiteral("client"));
    options.insert(QStringLiteral("AutoConnect"), false);
    options.insert(QStringLiteral("Name"), QStringLiteral("Kelm Vodod Idizor"));
    call << QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(profilePath)))
         << QString::fromLatin1(serialPortUUID) << options;
    registering_ = std::make_shared<QDBusPendingCall>(bus_.asyncCall(call));
    registeringGeneration_ = generation;
  }
  // Copied so the awaited call stays alive even if registering_ is reset or replaced meanwhile.
  const std::shared_ptr<QDBusPendingCall> pending = registering_;
  const QPointer<BlueZStack> self(this);
  const QDBusMessage reply = co_await *pending;
  // The stack is gone, so false is returned without touching any member.
  if (!self) co_return false;
  // Only the waiter whose call is still current clears it; a newer registration for a later owner
  // is left alone.
  if (registering_ == pending) registering_.reset();
  // Another waiter on the same call may already have set the flag.
  if (registered_) co_return true;
  if (reply.type() == QDBusMessage::ErrorMessage) {
    note("the serial port profile could not be registered: " + reply.errorName().toStdString() +
         ": " + reply.errorMessage().toStdString() +
         (reply.errorName() == QLatin1String("org.bluez.Error.AlreadyExists")
              ? " (another program holds it; is the bridge running twice?)"
              : ""));
    co_return false;
  }
  // A registration answered by an owner that has gone since does not hold for the new one.
  if (generation == generation_) registered_ = true;
  co_return registered_;
}

void BlueZStack::ownerChanged(const QString& newOwner) {
  // Any registration so far belonged to the previous owner.
  ++generation_;
  registered_ = false;
  // An empty new owner means bluetoothd left the bus; registration waits for its return.
  if (newOwner.isEmpty()) return;
  // Registers in the background right away, so the next connect finds the profile ready or joins
  // this call.
  Async::start(this, [this]() -> QCoro::Task<> { co_await ensureRegistered(); });
}

// The caller, NewConnection, has already checked that a Pending entry for this device exists.
void BlueZStack::newConnection(const QString& device, int fd) {
  const auto entry = pending_.find(device);
  if (entry->second->channel) {
    // A second socket for one request: only the first is used.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return;
  }
  // The channel takes over the descriptor.
  entry->second->channel = SocketChannel::adopt(fd);
}

void BlueZStack::disconnectRequested(const QString& device) {
  const auto entry = channels_.find(device);
  if (entry == channels_.end()) return;
  // The channel may already be gone; the entry is erased either way.
  if (const std::shared_ptr<SocketChannel> channel = entry->second.lock()) channel->close();
  channels_.erase(entry);
}

void BlueZStack::released() { registered_ = false; }

void BlueZStack::note(const std::string& line) const {
  if (log) log("[bluetooth] " + line);
}

SPPPrinterFailure BlueZStack::failure(const QString& errorName, const QString& message) {
  const QString dbus = QStringLiteral("org.freedesktop.DBus.Error.");
  // Errors from the bus itself, meaning bluetoothd is absent or not answering, come before any
  // BlueZ-specific reading.
  if (errorName == dbus + QLatin1String("ServiceUnknown") ||
      errorName == dbus + QLatin1String("NameHasNoOwner") ||
      errorName == dbus + QLatin1String("NoReply") ||
      errorName == dbus + QLatin1String("Timeout") ||
      errorName == dbus + QLatin1String("TimedOut") ||
      errorName == dbus + QLatin1String("Disconnected") ||
      errorName == dbus + QLatin1String("NoServer")) {
    return SPPPrinterFailure::bluetoothNotReady();
  }
  // The device's object path no longer exists, which is reported as not paired with no name.
  if (errorName == dbus + QLatin1String("UnknownObject")) return SPPPrinterFailure::notPaired("");

  const int fromReason = errnoOfReason(message);
  // The newer "br-connection-*" texts are tried first, then the old strerror texts. For example,
  // "br-connection-page-timeout" gives EHOSTDOWN and so unreachable(), while "Connection refused"
  // gives ECONNREFUSED, which has no case below and ends as openFailed(ECONNREFUSED).
  const int e = fromReason ? fromReason : errnoOfText(message);
  switch (e) {
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECANCELED:
      return SPPPrinterFailure::unreachable();
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return SPPPrinterFailure::noSerialPort();
    case EBADFD:
      return SPPPrinterFailure::bluetoothNotReady();
    default:
      break;
  }
  // Reached only when the text gave no errno that the switch handles.
  if (errorName == QLatin1String("org.bluez.Error.NotReady")) {
    return SPPPrinterFailure::bluetoothNotReady();
  }
  if (errorName == QLatin1String("org.bluez.Error.NotAvailable") ||
      errorName == QLatin1String("org.bluez.Error.NotSupported")) {
    return SPPPrinterFailure::noSerialPort();
  }
  if (e) return SPPPrinterFailure::openFailed(e);
  // For example, org.bluez.Error.InProgress with a text that maps to nothing gives
  // openFailed(EINPROGRESS), as the in-progress refusals in connectTask do.
  if (const int fromName = errnoOfName(errorName)) return SPPPrinterFailure::openFailed(fromName);
  // An error this code does not know: EIO, the generic failure of a connection.
  return SPPPrinterFailure::openFailed(EIO);
}

}  // namespace PrinterKit::BlueZ

namespace PrinterKit {

// Built on the first call on the system bus and never deleted, so its profile object stays
// exported for the life of the process.
BluetoothStack& BluetoothStack::standard() {
  // Never destroyed: its profile stays registered for as long as the process runs.
  static BlueZ::BlueZStack* const stack = new BlueZ::BlueZStack(QDBusConnection::systemBus());
  return *stack;
}

}  // namespace PrinterKit

#include "BlueZStack.moc"
