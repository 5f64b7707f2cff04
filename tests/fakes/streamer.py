'''Streaming service: com.vesk.Streamer, object /com/vesk/Streamer/RTSP with the
interface com.vesk.Streamer.RTSP and its properties Enabled (b) and Port (u), read through
org.freedesktop.DBus.Properties.

Meant to be bus-activated: PrivateBus::add_activatable_template("com.vesk.Streamer",
source_path("tests/fakes/streamer.py"), params), so that the bus daemon itself answers
ListActivatableNames and StartServiceByName.

  parameters  {"Enabled": true, "Port": 554}   (the defaults)
              {"Port": "554"}                 a value of another JSON type is served as
                                              that type (for wrong-type replies)
  Mock        UpdateProperties("com.vesk.Streamer.RTSP", {...}) changes them later
'''

import dbus

BUS_NAME = 'com.vesk.Streamer'
MAIN_OBJ = '/com/vesk/Streamer/RTSP'
MAIN_IFACE = 'com.vesk.Streamer.RTSP'
SYSTEM_BUS = True


def _typed(value, wanted):
    # JSON cannot say "u": keep the intended D-Bus type unless the test asks for another.
    if isinstance(value, bool):
        return dbus.Boolean(value)
    if isinstance(value, int):
        return wanted(value)
    return dbus.String(value)


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'Enabled': _typed(parameters.get('Enabled', True), dbus.Boolean),
        'Port': _typed(parameters.get('Port', 554), dbus.UInt32),
    })
    print(f'Streamer: started, Enabled={bool(parameters.get("Enabled", True))} '
          f'Port={parameters.get("Port", 554)}', flush=True)
