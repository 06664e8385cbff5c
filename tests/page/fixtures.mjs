// Records the back end hands the page, shaped as the commands return them.

export const USER = {
  apiOrigin: "https://vpn-kivo.example",
  email: "ada@example.org",
  name: "Ada",
  paidStatus: "paid",
  publicId: "KV-4821-7730",
  vpnId: 12,
};

const wireguard = { endpoint: "wg.example:51820", serverKey: "hZ1rD0dQ4Ue5kq1v2p3TnXw8N3yB6mC9aLr2sEo0fGQ=" };

export const LOCATIONS = [
  { id: 1, groupId: 1, name: "Germany", city: "Frankfurt", countryCode: "DE", wireguardServer: wireguard },
  { id: 12, groupId: 1, name: "United States", city: "New York", countryCode: "us", wireguardServer: wireguard },
  { id: 30, groupId: 1, name: "Japan", city: "Tokyo", countryCode: "JP", wireguardServer: { serverKey: "" } },
  { id: 4, groupId: 2, name: "Singapore", city: "Singapore", country_code: "sg" },
  { id: 5, groupId: 1, name: "France", city: "Paris", countryCode: "fr", wireguardServer: wireguard },
  { id: 6, groupId: 2, name: "Australia", city: "Sydney", countryCode: "au" },
];

export const OFFER = { id: 900, groupId: 3, name: "Two years for the price of one" };

export const PRODUCT = { name: "VPN Kivo PRO", title: "PRO subscription" };

export const PAYLOAD = {
  completed: true,
  vpns: [...LOCATIONS.slice(0, 3), OFFER, ...LOCATIONS.slice(3)],
  payment: { methods: ["card", "bitcoin"] },
  product: PRODUCT,
  user: USER,
};

export const CONNECTED_IKEV2 = { connected: true, ipv4: true, ipv6: false, location_id: 12, protocol: "ikev2" };
export const CONNECTED_WIREGUARD = { connected: true, ipv4: true, ipv6: true, location_id: 1, protocol: "wireguard" };

export function apiError(message, { status = null, kind = "client_error", errors = {} } = {}) {
  return { kind, status, message, errors };
}

export const SESSION_EXPIRED = apiError("Your session has expired. Please sign in again.", { status: 401, kind: "unauthorized" });

// A signed-in start: restore finds the user, locations load.
export function signedIn(extra = {}) {
  return { auth_restore: { value: USER }, auth_locations: { value: PAYLOAD }, ...extra };
}
