// A clang-built C++ program whose objects need 16-byte alignment: vector
// types moved with aligned SSE instructions, long double and __int128 in
// standard containers, over-aligned structs from operator new.  Prints a
// checksum and the number of blocks from the allocator that were not
// 16-byte aligned (0 for a correct allocator on x86_64).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

typedef float f4 __attribute__((vector_size(16)));

struct alignas(16) Particle {
    f4 pos, vel;
    long double mass;
};

static unsigned long misaligned;
static void note(const void *p) { misaligned += (reinterpret_cast<uintptr_t>(p) & 15) != 0; }

int main(int argc, char **argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    uint64_t s = 88172645463325252ull;
    auto rnd = [&s] { return s ^= s << 13, s ^= s >> 7, s ^= s << 17; };

    std::vector<std::unique_ptr<Particle>> ps;
    std::list<f4> trail;
    std::map<int, long double> energy;
    std::unordered_map<std::string, __int128> tags;
    for (int i = 0; i < n; i++) {
        auto p = std::make_unique<Particle>();
        note(p.get());
        float a = float(rnd() % 1000) / 7.0f;
        p->pos = f4{a, a + 1, a + 2, a + 3};
        p->vel = f4{1.0f / (a + 1), 2, 3, 4};
        p->mass = (long double)(rnd() % 100000) / 3.0L;
        ps.push_back(std::move(p));
        if (i % 3 == 0) {
            trail.push_back(ps.back()->pos * ps.back()->vel);
            note(&trail.back());
        }
        energy[int(rnd() % 5000)] += ps.back()->mass;
        tags["tag" + std::to_string(rnd() % 3000)] += (__int128)rnd() << 3;
        if (i % 7 == 0 && ps.size() > 1) ps.erase(ps.begin() + long(rnd() % ps.size()));
        f4 *block = new f4[1 + rnd() % 64];
        note(block);
        block[0] = ps.back()->pos + ps.back()->vel;
        ps.back()->pos = block[0];
        delete[] block;
    }
    f4 sum = {0, 0, 0, 0};
    for (auto &p : ps) sum += p->pos * p->vel;
    for (f4 &t : trail) sum += t;
    long double e = 0;
    for (auto &kv : energy) e += kv.second * kv.first;
    unsigned __int128 h = 0;
    for (auto &kv : tags) h = h * 31 + (unsigned __int128)kv.second + kv.first.size();
    std::printf("particles %zu trail %zu energy %.6Le tags %zu hash %016llx%016llx\n", ps.size(), trail.size(), e,
                tags.size(), (unsigned long long)(h >> 64), (unsigned long long)h);
    std::printf("sum %.3f %.3f %.3f %.3f misaligned %lu\n", sum[0], sum[1], sum[2], sum[3], misaligned);
    return 0;
}
