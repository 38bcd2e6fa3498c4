#!/usr/bin/python3
"""Writes the bluez_variant seeds: real shapes of what BlueZ sends, serialised.

Each seed is one byte naming the shape (its index in bluez_variant_fuzz.cpp's
table) followed by the value's GVariant bytes."""
import os
import sys

from gi.repository import GLib

V = GLib.Variant
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "bluez_variant")
dev = "/org/bluez/hci0/dev_A1_B2_C3_D4_E5_F6"
device_props = {
    "Address": V("s", "A1:B2:C3:D4:E5:F6"),
    "Name": V("s", "Gimbal"),
    "UUIDs": V("as", ["0000fff0-0000-1000-8000-00805f9b34fb", "180a", "not a uuid"]),
    "RSSI": V("n", -61),
    "Connected": V("b", False),
    "ServicesResolved": V("b", False),
    "ManufacturerData": V("a{qv}", {0x004C: V("ay", b"\x02\x15")}),
}
seeds = {
    "managed_objects": (0, V("a{oa{sa{sv}}}", {
        "/org/bluez/hci0": {"org.bluez.Adapter1": {"Powered": V("b", True), "Discovering": V("b", True)}},
        dev: {"org.bluez.Device1": device_props},
        dev + "/service000a": {"org.bluez.GattService1": {
            "UUID": V("s", "0000fff0-0000-1000-8000-00805f9b34fb"), "Primary": V("b", True),
            "Device": V("o", dev)}},
        dev + "/service000a/char000b": {"org.bluez.GattCharacteristic1": {
            "UUID": V("s", "0000fff1-0000-1000-8000-00805f9b34fb"),
            "Service": V("o", dev + "/service000a"),
            "Flags": V("as", ["read", "write", "write-without-response", "notify"]),
            "Value": V("ay", b"\x01\x02")}},
    })),
    "properties_changed_value": (1, V("(sa{sv}as)", ("org.bluez.GattCharacteristic1",
                                                    {"Value": V("ay", b"\xff\x00\x10")}, []))),
    "properties_changed_adapter": (1, V("(sa{sv}as)", ("org.bluez.Adapter1",
                                                      {"Powered": V("b", False)}, ["Discovering"]))),
    "interfaces_added": (2, V("(oa{sa{sv}})", (dev, {"org.bluez.Device1": device_props}))),
    "wrong_types": (3, V("a{sv}", {"RSSI": V("i", -61), "Name": V("ay", b"x"), "UUIDs": V("s", "180a"),
                                   "Connected": V("s", "yes"), "Value": V("as", ["1"])})),
}
os.makedirs(here, exist_ok=True)
for name, (shape, value) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([shape]) + value.get_data_as_bytes().get_data())
sys.exit(0)
