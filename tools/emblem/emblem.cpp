// Draws the two emblem pictures of the window: a cratered moon with a round
// play button in its centre, grey while disconnected and glowing blue with
// a network of lines and orbiting satellites while connected.
//
//   emblem OFF.png ON.png
//
// Everything is computed per sample in floating point and averaged over a
// grid of sub-samples, so edges are anti-aliased; the moon's relief comes
// from a height field (craters plus noise) whose slope bends the normal.
// The random layout comes from a fixed seed, so the output is reproducible.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 469;
constexpr int kSub = 4;  // sub-samples per axis
constexpr double kPi = 3.14159265358979323846;

struct V3 {
  double x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double len(V3 a) { return std::sqrt(dot(a, a)); }
V3 norm(V3 a) { return a * (1.0 / len(a)); }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double mix(double a, double b, double t) { return a + (b - a) * t; }
V3 mix(V3 a, V3 b, double t) { return a + (b - a) * t; }
double smooth(double e0, double e1, double x) {
  double t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}
V3 hex(uint32_t c) { return {((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0}; }

// Premultiplied colour with coverage.
struct Px {
  double r = 0, g = 0, b = 0, a = 0;
};
void over(Px& dst, V3 c, double a) {
  a = clamp01(a);
  dst.r = c.x * a + dst.r * (1 - a);
  dst.g = c.y * a + dst.g * (1 - a);
  dst.b = c.z * a + dst.b * (1 - a);
  dst.a = a + dst.a * (1 - a);
}
// Light that adds to what is below (glows); it also makes the pixel opaque
// in proportion to its strength so a glow over transparency stays visible.
void glow(Px& dst, V3 c, double k) {
  k = std::max(0.0, k);
  dst.r += c.x * k;
  dst.g += c.y * k;
  dst.b += c.z * k;
  dst.a = std::min(1.0, dst.a + k * (1 - dst.a));
}

// Small deterministic generator; std distributions differ between libraries.
struct Rng {
  uint64_t s;
  double next() {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (z >> 11) * (1.0 / 9007199254740992.0);
  }
  double range(double a, double b) { return a + (b - a) * next(); }
};

// Gradient noise in three dimensions.
uint32_t hash3(int x, int y, int z) {
  uint32_t h = uint32_t(x) * 0x8da6b343u ^ uint32_t(y) * 0xd8163841u ^ uint32_t(z) * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}
double grad(uint32_t h, double x, double y, double z) {
  switch (h & 15) {
    case 0: return x + y;
    case 1: return -x + y;
    case 2: return x - y;
    case 3: return -x - y;
    case 4: return x + z;
    case 5: return -x + z;
    case 6: return x - z;
    case 7: return -x - z;
    case 8: return y + z;
    case 9: return -y + z;
    case 10: return y - z;
    case 11: return -y - z;
    case 12: return x + y;
    case 13: return -y + z;
    case 14: return -x + y;
    default: return -y - z;
  }
}
double noise(V3 p) {
  int xi = int(std::floor(p.x)), yi = int(std::floor(p.y)), zi = int(std::floor(p.z));
  double xf = p.x - xi, yf = p.y - yi, zf = p.z - zi;
  auto fade = [](double t) { return t * t * t * (t * (t * 6 - 15) + 10); };
  double u = fade(xf), v = fade(yf), w = fade(zf);
  double c[2][2][2];
  for (int dx = 0; dx < 2; ++dx)
    for (int dy = 0; dy < 2; ++dy)
      for (int dz = 0; dz < 2; ++dz)
        c[dx][dy][dz] = grad(hash3(xi + dx, yi + dy, zi + dz), xf - dx, yf - dy, zf - dz);
  double x00 = mix(c[0][0][0], c[1][0][0], u), x10 = mix(c[0][1][0], c[1][1][0], u);
  double x01 = mix(c[0][0][1], c[1][0][1], u), x11 = mix(c[0][1][1], c[1][1][1], u);
  return mix(mix(x00, x10, v), mix(x01, x11, v), w);
}
double fbm(V3 p, int octaves) {
  double sum = 0, amp = 0.5;
  for (int i = 0; i < octaves; ++i) {
    sum += amp * noise(p);
    p = p * 2.03 + V3{1.7, 9.2, 3.1};
    amp *= 0.5;
  }
  return sum;
}

struct Crater {
  V3 c;          // centre on the unit sphere
  double r;      // radius as a chord length
  double depth;  // relative depth of the bowl
};

struct Orbit {
  double radius;  // in units of the moon's radius
  double turn;    // angle of the major axis in the picture, radians
  double tilt;    // how far the plane leans out of the picture, radians
  std::vector<std::pair<double, double>> moons;  // (angle, radius in pixels)
};

struct Link {
  V3 a, b;
};

struct Scene {
  double cx = kWidth / 2.0, cy = kHeight / 2.0, R = 170;
  double button = 0.37;  // button radius relative to R
  std::vector<Crater> craters;
  std::vector<V3> points;
  std::vector<Link> links;
  std::vector<Orbit> orbits;
  V3 light = norm({-0.62, -0.58, 0.55});
};

Scene makeScene() {
  Scene s;
  Rng rng{20240611};
  // Many small craters, a few large ones, mostly on the side facing us.
  for (int i = 0; i < 95; ++i) {
    V3 c;
    do {
      c = {rng.range(-1, 1), rng.range(-1, 1), rng.range(-1, 1)};
    } while (len(c) > 1 || len(c) < 0.2);
    c = norm(c);
    if (c.z < -0.1) c.z = -c.z;
    double u = rng.next();
    double r = 0.02 + 0.22 * std::pow(u, 3.6);
    s.craters.push_back({c, r, rng.range(0.25, 0.55)});
  }
  // A network of points over the sphere, each tied to its nearest neighbours.
  const int n = 120;
  for (int i = 0; i < n; ++i) {
    double y = 1 - 2 * (i + 0.5) / n;
    double rr = std::sqrt(1 - y * y);
    double phi = i * kPi * (3 - std::sqrt(5.0)) + rng.range(-0.25, 0.25);
    V3 p = norm(V3{rr * std::cos(phi), y, rr * std::sin(phi)} + V3{rng.range(-.08, .08), rng.range(-.08, .08), 0});
    s.points.push_back(p);
  }
  std::set<std::pair<int, int>> ties;
  for (int i = 0; i < n; ++i) {
    std::vector<std::pair<double, int>> d;
    for (int j = 0; j < n; ++j)
      if (j != i) d.push_back({len(s.points[i] - s.points[j]), j});
    std::sort(d.begin(), d.end());
    int k = rng.next() < 0.6 ? 3 : 4;
    for (int m = 0; m < k; ++m) ties.insert({std::min(i, d[m].second), std::max(i, d[m].second)});
  }
  for (auto [i, j] : ties) s.links.push_back({s.points[i], s.points[j]});
  s.orbits = {
      {1.28, -0.30, 1.28, {{0.55, 9.5}, {3.55, 6.5}}},
      {1.19, 0.42, 1.17, {{2.15, 7.5}, {4.6, 5.5}}},
      {1.34, 0.06, 1.40, {{1.2, 6.0}}},
  };
  return s;
}

// Height of the surface at a point of the unit sphere.
double height(const Scene& s, V3 p) {
  double h = 0.012 * fbm(p * 5.0, 4);
  for (const Crater& c : s.craters) {
    V3 d = p - c.c;
    double q = dot(d, d);
    double lim = c.r * 1.6;
    if (q > lim * lim) continue;
    double t = std::sqrt(q) / c.r;
    double bowl = t < 1 ? (t * t - 1) : 0;
    double rim = std::exp(-std::pow((t - 1) / 0.22, 2));
    h += c.depth * c.r * (bowl * 0.8 + 0.24 * rim);
  }
  return h;
}

// Dark patches ("seas") and fine mottling of the surface colour.
double albedo(V3 p) {
  double seas = smooth(0.02, 0.22, fbm(p * 1.6 + V3{4, 1, 7}, 4));
  double fine = fbm(p * 14.0, 3);
  return (1 - 0.30 * seas) * (0.92 + 0.22 * fine);
}

// Angular distance from the unit vector p to the great-circle arc a→b.
double arcDistance(V3 p, V3 a, V3 b) {
  V3 n = cross(a, b);
  double nl = len(n);
  if (nl < 1e-9) return std::acos(std::clamp(dot(p, a), -1.0, 1.0));
  n = n * (1 / nl);
  V3 q = p - n * dot(p, n);
  double ql = len(q);
  if (ql > 1e-9) {
    q = q * (1 / ql);
    // q lies on the arc when it is between a and b.
    if (dot(cross(a, q), n) >= 0 && dot(cross(q, b), n) >= 0) return std::asin(std::clamp(std::fabs(dot(p, n)), 0.0, 1.0));
  }
  double da = std::acos(std::clamp(dot(p, a), -1.0, 1.0));
  double db = std::acos(std::clamp(dot(p, b), -1.0, 1.0));
  return std::min(da, db);
}

// Distance (negative inside) to an equilateral triangle pointing right,
// centred at the origin with circumradius r; exact inside and close enough
// outside for a soft edge and a glow.
double triangle(double x, double y, double r) {
  const double k = std::sqrt(3.0) / 2;
  double left = -x - r / 2;
  double lower = x * 0.5 + y * k - r / 2;
  double upper = x * 0.5 - y * k - r / 2;
  return std::max(left, std::max(lower, upper));
}

const V3 kBlue = hex(0x4a8cff), kLight = hex(0x9cc7ff), kWhite = hex(0xeaf3ff);

// A piece of an orbit that passes in front of the moon; drawn after it,
// farthest first.
struct Layer {
  double z;
  V3 c;
  double a;
};
struct FrontLayers {
  Layer items[12];
  int n = 0;
  void add(Layer l) {
    if (n < 12 && l.a > 0) items[n++] = l;
  }
  void drawOver(Px& out) {
    for (int i = 1; i < n; ++i)
      for (int j = i; j > 0 && items[j].z < items[j - 1].z; --j) std::swap(items[j], items[j - 1]);
    for (int i = 0; i < n; ++i) over(out, items[i].c, items[i].a);
  }
};

// The blue haze around the lit moon; it fades out before the picture's edge.
void atmosphere(double rr, Px& out) {
  if (rr <= 0.9) return;
  double t = rr - 1;
  double a = t < 0 ? 0.55 : 0.55 * std::exp(-t / 0.085) + 0.16 * std::exp(-t / 0.25);
  over(out, mix(kBlue, kLight, 0.35), a * smooth(0.9, 1.0, rr) * (1 - smooth(1.08, 1.36, rr)));
}

// Orbit rings and their small moons. Each orbit is a circle in a plane
// leaning out of the picture, so it shows as an ellipse whose lower half is
// nearer to us; the far half is drawn now (hidden where the moon covers
// it), the near half goes to `front`. (dx, dy) is in moon radii.
void orbits(const Scene& s, double dx, double dy, Px& out, FrontLayers& front) {
  const double rr = std::sqrt(dx * dx + dy * dy);
  for (const Orbit& o : s.orbits) {
    double ct = std::cos(o.turn), st = std::sin(o.turn);
    double u = dx * ct + dy * st, v = -dx * st + dy * ct;
    double a = o.radius, b = o.radius * std::cos(o.tilt);
    // Distance to the ellipse in pixels, from the implicit function and its slope.
    double f = std::sqrt((u / a) * (u / a) + (v / b) * (v / b));
    double gx = u / (a * a * std::max(f, 1e-9)), gy = v / (b * b * std::max(f, 1e-9));
    double dist = std::fabs(f - 1) / std::sqrt(gx * gx + gy * gy) * s.R;
    double z = std::sin(o.tilt) * o.radius * std::sin(std::atan2(v / b, u / a));
    double cov = clamp01(1.1 - dist) * 0.85 + 0.35 * std::exp(-dist * dist / 10.0);
    V3 ringC = mix(kBlue, kWhite, 0.45);
    if (z < 0) {
      if (rr > 1) over(out, ringC, cov * 0.65);
    } else {
      front.add({z, ringC, cov});
    }

    for (auto [t, radiusPx] : o.moons) {
      double mu = a * std::cos(t), mv = b * std::sin(t);
      double mx = mu * ct - mv * st, my = mu * st + mv * ct;
      double mz = std::sin(o.tilt) * o.radius * std::sin(t);
      double ex = (dx - mx) * s.R / radiusPx, ey = (dy - my) * s.R / radiusPx;
      double e = std::sqrt(ex * ex + ey * ey);
      Layer body{mz, {}, clamp01((1 - e) * radiusPx + 0.5)};
      if (body.a > 0) {
        V3 n = norm({ex, ey, std::sqrt(std::max(0.0, 1 - std::min(1.0, e * e)))});
        double dif = std::max(0.0, dot(n, s.light));
        double shine = std::pow(std::max(0.0, dot(norm(s.light + V3{0, 0, 1}), n)), 30);
        body.c = mix(hex(0x1a3f8c), hex(0x9fd0ff), 0.15 + 0.85 * dif) + kWhite * (0.7 * shine);
      }
      double halo = e > 1 ? 0.33 * std::exp(-std::pow((e - 0.8) * radiusPx / 7.0, 2)) : 0;
      if (mz < 0) {
        if (rr > 1) {
          glow(out, kBlue, halo);
          if (body.a > 0) over(out, body.c, body.a);
        }
      } else {
        front.add({mz, kBlue, halo});
        front.add(body);
      }
    }
  }
}

// Colour of the moon's surface at (dx, dy), in moon radii inside the disc.
V3 moonSurface(const Scene& s, bool on, double dx, double dy) {
  double rr = std::sqrt(dx * dx + dy * dy);
  double rz = std::sqrt(std::max(0.0, 1 - std::min(1.0, rr * rr)));
  V3 p = norm({dx, dy, std::max(rz, 1e-4)});
  // The slope of the height field, taken along two tangents, bends the normal.
  V3 t1 = cross(V3{0, 1, 0}, p);
  t1 = len(t1) < 1e-6 ? V3{1, 0, 0} : norm(t1);
  V3 t2 = cross(p, t1);
  const double e = 0.004;
  double h0 = height(s, p);
  double h1 = height(s, norm(p + t1 * e));
  double h2 = height(s, norm(p + t2 * e));
  V3 n = norm(p - t1 * ((h1 - h0) / e * 1.6) - t2 * ((h2 - h0) / e * 1.6));

  // Lambert light wrapped a little past the terminator, so the shadow side
  // fades instead of ending at a hard line.
  double dif = clamp01((dot(n, s.light) + 0.12) / 1.12);
  dif = dif * dif * (3 - 2 * dif) * 0.35 + dif * 0.65;
  double limb = std::pow(rz, 0.35);
  double shine = std::pow(std::max(0.0, dot(norm(s.light + V3{0, 0, 1}), n)), 18) * 0.10;
  double fres = std::pow(1 - rz, 3.0);
  double shade = clamp01(dif * limb * albedo(p));

  if (!on) {
    V3 c = mix(hex(0x23262f), hex(0xbcc1cb), shade) + V3{1, 1, 1} * shine;
    // A faint cool light from behind keeps the dark limb legible.
    return c + hex(0x6d7da6) * (fres * clamp01(0.2 - dot(p, s.light)) * 0.55);
  }

  V3 c = mix(hex(0x071638), hex(0x3f86ff), shade);
  c = mix(c, hex(0x9ec9ff), std::pow(shade, 3) * 0.5) + hex(0xbfdcff) * shine;
  c = c + mix(kBlue, kLight, 0.4) * (fres * 0.9);
  // Lines and points fade towards the limb, which keeps the sphere round.
  double face = std::pow(rz, 0.6);

  // A globe's grid on an axis leaning towards us, faint.
  double ca = std::cos(0.5), sa = std::sin(0.5), cb = std::cos(-0.35), sb = std::sin(-0.35);
  V3 g{p.x, p.y * ca - p.z * sa, p.y * sa + p.z * ca};
  g = {g.x * cb - g.y * sb, g.x * sb + g.y * cb, g.z};
  double lat = std::asin(std::clamp(g.y, -1.0, 1.0)), lon = std::atan2(g.x, g.z);
  const double step = kPi / 9;
  double dLat = std::fabs(lat / step - std::round(lat / step)) * step;
  double dLon = std::fabs(lon / step - std::round(lon / step)) * step * std::cos(lat);
  double gridPx = std::min(dLat, dLon) * s.R;
  c = c + kLight * (0.16 * std::exp(-gridPx * gridPx / 0.8) * face);

  // The network: bright lines between points, brighter points.
  double best = 1e9;
  for (const Link& l : s.links) {
    if (dot(p, l.a) < 0.6 && dot(p, l.b) < 0.6) continue;  // too far to matter
    best = std::min(best, arcDistance(p, l.a, l.b));
  }
  double lpx = best * s.R;
  c = c + kLight * (std::exp(-lpx * lpx / 1.1) * 0.85 * face) + kBlue * (std::exp(-lpx * lpx / 12.0) * 0.35 * face);
  double pbest = 1e9;
  for (const V3& q : s.points) pbest = std::min(pbest, len(p - q));
  double ppx = pbest * s.R;
  return c + kWhite * (std::exp(-ppx * ppx / 7.0) * 1.2 * face) + kLight * (std::exp(-ppx * ppx / 45.0) * 0.5 * face);
}

// The round button in the middle of the moon: its shadow on the surface,
// a bevelled dark face, a segmented ring and a play triangle. (bx, by) is
// in pixels from the centre; `under` is how much moon lies below.
void button(const Scene& s, bool on, double bx, double by, double under, Px& out) {
  const double bR = s.button * s.R;
  const double br = std::sqrt(bx * bx + by * by);
  double sh = std::sqrt(bx * bx + (by - 7) * (by - 7));
  over(out, {0, 0, 0}, 0.6 * (1 - smooth(bR - 6, bR + 16, sh)) * under);
  const double bc = clamp01(bR - br + 0.5);
  if (bc <= 0) return;

  double ty = by / bR;  // -1 at the top, 1 at the bottom
  V3 face = on ? mix(hex(0x13244d), hex(0x050a1a), clamp01(0.5 + ty * 0.55))
               : mix(hex(0x262b3a), hex(0x0b0e17), clamp01(0.5 + ty * 0.55));
  face = face * (1 - 0.35 * std::pow(br / bR, 4));  // slightly concave
  double bevel = std::exp(-std::pow((bR - br - 1.5) / 1.6, 2));
  face = mix(face, on ? hex(0x6ea6ff) : hex(0x8c93a6), bevel * clamp01(0.55 - ty * 0.6) * 0.8);
  over(out, face, bc);

  const double ringR = bR * 0.70, ringW = bR * 0.075, segs = 24;
  double rd = std::fabs(br - ringR);
  double ang = std::atan2(by, bx) / (2 * kPi) * segs;
  double frac = ang - std::floor(ang);
  double fromGap = std::min(frac, 1 - frac) * (2 * kPi * ringR / segs);  // pixels from a gap's centre
  double ringCov = clamp01(ringW / 2 - rd + 0.5) * clamp01(fromGap - 1.5);
  if (on) {
    glow(out, kBlue, 0.55 * std::exp(-rd * rd / 40.0) * bc);
    over(out, mix(hex(0x6ea6ff), kWhite, 0.35), ringCov * bc);
  } else {
    over(out, hex(0x454b5c), ringCov * bc);
  }

  // Play triangle with rounded corners, nudged right to look centred.
  const double tr = bR * 0.36, round = 3.0;
  double td = triangle(bx - tr * 0.12, by, tr - round) - round;
  double tcov = clamp01(0.5 - td);
  double down = clamp01(0.5 + by / tr * 0.5);
  if (on) {
    double outside = std::max(0.0, td);
    if (td > 0) glow(out, kBlue, 0.6 * std::exp(-outside * outside / 50.0) * bc);
    over(out, mix(hex(0xd7e8ff), hex(0x6ea6ff), clamp01(down - 0.1)), tcov * bc);
  } else {
    over(out, mix(hex(0xb9bfcc), hex(0x7d8394), down), tcov * bc);
  }
}

// Colour of one sample at picture coordinates (x, y), y pointing down.
Px sample(const Scene& s, bool on, double x, double y) {
  Px out;
  const double dx = (x - s.cx) / s.R, dy = (y - s.cy) / s.R;
  const double rr = std::sqrt(dx * dx + dy * dy);
  FrontLayers front;
  if (on) {
    atmosphere(rr, out);
    orbits(s, dx, dy, out, front);
  }
  const double moonCov = clamp01((1 - rr) * s.R + 0.5);
  if (moonCov > 0) {
    over(out, moonSurface(s, on, dx, dy), moonCov);
    button(s, on, x - s.cx, y - s.cy, moonCov, out);
  }
  front.drawOver(out);
  return out;
}

void render(const Scene& s, bool on, std::vector<uint8_t>& rgba) {
  rgba.assign(size_t(kWidth) * kHeight * 4, 0);
  auto rows = [&](int from, int step) {
    for (int y = from; y < kHeight; y += step)
      for (int x = 0; x < kWidth; ++x) {
        Px acc;
        for (int j = 0; j < kSub; ++j)
          for (int i = 0; i < kSub; ++i) {
            Px p = sample(s, on, x + (i + 0.5) / kSub, y + (j + 0.5) / kSub);
            acc.r += p.r, acc.g += p.g, acc.b += p.b, acc.a += p.a;
          }
        double n = kSub * kSub;
        double a = std::min(1.0, acc.a / n);
        uint8_t* o = &rgba[(size_t(y) * kWidth + x) * 4];
        if (a <= 0) continue;
        auto ch = [&](double v) { return uint8_t(std::lround(clamp01(v / n / a) * 255)); };
        o[0] = ch(acc.r), o[1] = ch(acc.g), o[2] = ch(acc.b);
        o[3] = uint8_t(std::lround(a * 255));
      }
  };
  unsigned nt = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < nt; ++t) ts.emplace_back(rows, int(t), int(nt));
  for (auto& t : ts) t.join();
}

void put32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 255));
}
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// PNG with a filter chosen per row (the one with the smallest sum of
// absolute residuals), compressed at zlib's best level.
bool writePng(const std::string& path, const std::vector<uint8_t>& rgba) {
  const size_t stride = size_t(kWidth) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * kHeight);
  std::vector<uint8_t> prev(stride, 0), line(stride), best(stride), cand(stride);
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* cur = &rgba[y * stride];
    long bestSum = -1;
    int bestF = 0;
    for (int f = 0; f < 5; ++f) {
      long sum = 0;
      for (size_t i = 0; i < stride; ++i) {
        int a = i >= 4 ? cur[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
        int pred = 0;
        if (f == 1) pred = a;
        if (f == 2) pred = b;
        if (f == 3) pred = (a + b) / 2;
        if (f == 4) {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        }
        cand[i] = uint8_t(cur[i] - pred);
        sum += std::min<int>(cand[i], 256 - cand[i]);
      }
      if (bestSum < 0 || sum < bestSum) bestSum = sum, bestF = f, best = cand;
    }
    raw.push_back(uint8_t(bestF));
    raw.insert(raw.end(), best.begin(), best.end());
    std::copy(cur, cur + stride, prev.begin());
  }
  uLongf zlen = compressBound(uLong(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, raw.data(), uLong(raw.size()), 9) != Z_OK) return false;
  z.resize(zlen);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, kWidth);
  put32(ihdr, kHeight);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: emblem OFF.png ON.png\n");
    return 2;
  }
  Scene s = makeScene();
  std::vector<uint8_t> img;
  for (int i = 0; i < 2; ++i) {
    render(s, i == 1, img);
    if (!writePng(argv[1 + i], img)) {
      std::fprintf(stderr, "emblem: cannot write %s\n", argv[1 + i]);
      return 1;
    }
  }
  return 0;
}
