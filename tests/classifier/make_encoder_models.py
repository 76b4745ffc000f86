#!/usr/bin/python3
"""Writes the sentence-encoder test models from fixed-seed weights.

  small.onnx (+ .vocab, .expected.json): word, token-type and position
      embeddings, a term for the attention mask and one dense tanh layer,
      with the pooled, normalised vectors of a few texts worked out here in
      numpy, so a test checks the encoder's input binding, its mask, pooling
      and normalisation against an independent computation.
  minilm-shaped.onnx (+ .vocab): a BERT encoder of all-MiniLM-L6-v2's
      shape (6 layers, width 384, 12 heads, the real 30,522-token
      vocabulary) with random weights, for the load test and the benchmark.

Both take the encoder's input names (input_ids, attention_mask,
token_type_ids, int64 [batch, seq]) and give last_hidden_state (float
[batch, seq, 384]). Run with Debian's python3-onnx and python3-numpy.

  make_encoder_models.py --out DIR [--vocab VOCAB_TXT] --stamp FILE
"""
import argparse
import json
import os
import shutil
import sys

DIM = 384
MAX_LEN = 128


def write_stamp(path, text):
    with open(path, "w") as f:
        f.write(text + "\n")


def build_small(out_dir, np, helper, TensorProto, numpy_helper, onnx):
    vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", "the", "cat", "sat", "on", "mat",
             "café", "cafe", "run", "##ning", "##s", "!", ",", ".", "?", "dog", "a", "big", "##ger"]
    rng = np.random.default_rng(20261214)
    v = len(vocab)
    word = rng.normal(0, 1, (v, DIM)).astype(np.float32)
    types = rng.normal(0, 1, (2, DIM)).astype(np.float32)
    pos = rng.normal(0, 0.5, (MAX_LEN, DIM)).astype(np.float32)
    mask_vec = rng.normal(0, 1, (DIM,)).astype(np.float32)
    dense = (rng.normal(0, 1, (DIM, DIM)) / np.sqrt(DIM)).astype(np.float32)
    bias = rng.normal(0, 0.1, (DIM,)).astype(np.float32)

    inits = [numpy_helper.from_array(a, n) for a, n in [
        (word, "word_emb"), (types, "type_emb"), (pos, "pos_emb"), (mask_vec, "mask_vec"), (dense, "dense"),
        (bias, "bias"), (np.array([1], dtype=np.int64), "one_idx"), (np.array(0, dtype=np.int64), "zero"),
        (np.array(1, dtype=np.int64), "step"), (np.array([-1], dtype=np.int64), "last_axis")]]
    nodes = [
        helper.make_node("Gather", ["word_emb", "input_ids"], ["w"]),
        helper.make_node("Gather", ["type_emb", "token_type_ids"], ["t"]),
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        helper.make_node("Gather", ["shape", "one_idx"], ["seq1"]),
        helper.make_node("Squeeze", ["seq1"], ["seq"]),
        helper.make_node("Range", ["zero", "seq", "step"], ["positions"]),
        helper.make_node("Gather", ["pos_emb", "positions"], ["p"]),
        helper.make_node("Add", ["w", "t"], ["wt"]),
        helper.make_node("Add", ["wt", "p"], ["wtp"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "last_axis"], ["mask3"]),
        helper.make_node("Mul", ["mask3", "mask_vec"], ["mterm"]),
        helper.make_node("Add", ["wtp", "mterm"], ["h"]),
        helper.make_node("MatMul", ["h", "dense"], ["hd"]),
        helper.make_node("Add", ["hd", "bias"], ["hb"]),
        helper.make_node("Tanh", ["hb"], ["last_hidden_state"]),
    ]
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", DIM])
    graph = helper.make_graph(nodes, "small_encoder", inputs, [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out_dir, "small.onnx"))
    with open(os.path.join(out_dir, "small.onnx.vocab"), "w", encoding="utf-8") as f:
        f.write("\n".join(vocab) + "\n")

    def expected(ids):
        n = min(len(ids), MAX_LEN)
        input_ids = np.zeros(MAX_LEN, dtype=np.int64)
        input_ids[:n] = ids[:n]
        mask = np.zeros(MAX_LEN, dtype=np.float32)
        mask[:n] = 1
        h = word[input_ids] + types[np.zeros(MAX_LEN, dtype=np.int64)] + pos
        h = h + mask[:, None] * mask_vec[None, :]
        out = np.tanh(h @ dense + bias).astype(np.float32)
        total = np.zeros(DIM, dtype=np.float32)
        for i in range(n):
            total = (total + out[i]).astype(np.float32)
        inv = np.float32(1.0) / np.float32(n)
        pooled = (total * inv).astype(np.float32)
        p64 = pooled.astype(np.float64)
        return (p64 / np.sqrt(np.sum(p64 * p64))).astype(np.float32)

    ids_of = {t: i for i, t in enumerate(vocab)}
    cases = [
        ("hello", ["hello"]),
        ("Hello, world!", ["hello", ",", "world", "!"]),
        ("the cat sat on the mat.", ["the", "cat", "sat", "on", "the", "mat", "."]),
        ("running dogs", ["run", "##ning", "dog", "##s"]),
        ("café", ["café"]),
        ("cafe", ["cafe"]),
        ("a zebra", ["a", "[UNK]"]),
        ("bigger " * 80, ["big", "##ger"] * 80),
    ]
    records = []
    for text, tokens in cases:
        ids = [ids_of[t] for t in tokens]
        records.append({"text": text, "ids": ids, "vector": [float(x) for x in expected(ids)]})
    with open(os.path.join(out_dir, "small.expected.json"), "w", encoding="utf-8") as f:
        json.dump(records, f, ensure_ascii=False)


def build_minilm_shaped(out_dir, vocab_path, np, helper, TensorProto, numpy_helper, onnx):
    layers, heads, ffn, vocab_size, max_pos = 6, 12, 1536, 30522, 512
    head_dim = DIM // heads
    rng = np.random.default_rng(6)
    inits = []
    nodes = []

    def weight(name, shape, scale=0.02):
        inits.append(numpy_helper.from_array(rng.normal(0, scale, shape).astype(np.float32), name))
        return name

    def const(name, value, dtype):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    def ones(name, shape):
        inits.append(numpy_helper.from_array(np.ones(shape, dtype=np.float32), name))
        return name

    def zeros(name, shape):
        inits.append(numpy_helper.from_array(np.zeros(shape, dtype=np.float32), name))
        return name

    def node(op, ins, out, **attrs):
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def layer_norm(x, prefix):
        return node("LayerNormalization", [x, ones(prefix + ".gamma", (DIM,)), zeros(prefix + ".beta", (DIM,))],
                    prefix + ".out", axis=-1, epsilon=1e-12)

    def dense(x, prefix, n_in, n_out):
        mm = node("MatMul", [x, weight(prefix + ".w", (n_in, n_out))], prefix + ".mm")
        return node("Add", [mm, zeros(prefix + ".b", (n_out,))], prefix + ".out")

    const("one_idx", [1], np.int64)
    const("zero", 0, np.int64)
    const("step", 1, np.int64)
    const("mask_axes", [1, 2], np.int64)
    const("heads_shape", [0, 0, heads, head_dim], np.int64)
    const("merged_shape", [0, 0, DIM], np.int64)
    const("one_f", 1.0, np.float32)
    const("neg_big", -10000.0, np.float32)
    const("scale", 1.0 / np.sqrt(head_dim), np.float32)
    const("half", 0.5, np.float32)
    const("inv_sqrt2", 1.0 / np.sqrt(2.0), np.float32)

    w = node("Gather", [weight("emb.word", (vocab_size, DIM)), "input_ids"], "emb.w")
    t = node("Gather", [weight("emb.type", (2, DIM)), "token_type_ids"], "emb.t")
    node("Shape", ["input_ids"], "shape")
    node("Gather", ["shape", "one_idx"], "seq1")
    node("Squeeze", ["seq1"], "seq")
    node("Range", ["zero", "seq", "step"], "positions")
    p = node("Gather", [weight("emb.pos", (max_pos, DIM)), "positions"], "emb.p")
    x = node("Add", [node("Add", [w, t], "emb.wt"), p], "emb.sum")
    x = layer_norm(x, "emb.ln")

    maskf = node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    inv = node("Sub", ["one_f", maskf], "mask_inv")
    ext = node("Mul", [inv, "neg_big"], "mask_ext2")
    ext = node("Unsqueeze", [ext, "mask_axes"], "mask_ext")

    for i in range(layers):
        pre = f"l{i}"

        def split(name):
            r = node("Reshape", [dense(x, f"{pre}.{name}", DIM, DIM), "heads_shape"], f"{pre}.{name}.heads")
            return r

        q = node("Transpose", [split("q")], f"{pre}.qt", perm=[0, 2, 1, 3])
        k = node("Transpose", [split("k")], f"{pre}.kt", perm=[0, 2, 3, 1])
        v = node("Transpose", [split("v")], f"{pre}.vt", perm=[0, 2, 1, 3])
        s = node("Mul", [node("MatMul", [q, k], f"{pre}.qk"), "scale"], f"{pre}.scaled")
        s = node("Add", [s, ext], f"{pre}.masked")
        a = node("Softmax", [s], f"{pre}.probs", axis=-1)
        c = node("Transpose", [node("MatMul", [a, v], f"{pre}.ctx")], f"{pre}.ctxt", perm=[0, 2, 1, 3])
        c = node("Reshape", [c, "merged_shape"], f"{pre}.merged")
        attn = dense(c, f"{pre}.o", DIM, DIM)
        x = layer_norm(node("Add", [x, attn], f"{pre}.res1"), f"{pre}.ln1")
        h = dense(x, f"{pre}.ffn1", DIM, ffn)
        erf = node("Erf", [node("Mul", [h, "inv_sqrt2"], f"{pre}.gx")], f"{pre}.erf")
        gelu = node("Mul", [node("Mul", [h, "half"], f"{pre}.hh"), node("Add", [erf, "one_f"], f"{pre}.erf1")],
                    f"{pre}.gelu")
        h = dense(gelu, f"{pre}.ffn2", ffn, DIM)
        x = layer_norm(node("Add", [x, h], f"{pre}.res2"), f"{pre}.ln2")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))

    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", DIM])
    graph = helper.make_graph(nodes, "minilm_shaped", inputs, [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    onnx.checker.check_model(model)
    tmp = os.path.join(out_dir, "minilm-shaped.onnx.tmp")
    onnx.save(model, tmp)
    shutil.copyfile(vocab_path, os.path.join(out_dir, "minilm-shaped.onnx.vocab"))
    os.replace(tmp, os.path.join(out_dir, "minilm-shaped.onnx"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--vocab", default="")
    ap.add_argument("--stamp", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    try:
        import numpy as np
        import onnx
        from onnx import TensorProto, helper, numpy_helper
    except ImportError as e:
        # The tests that need the models say so and skip.
        print(f"make_encoder_models: {e}; run scripts/setup (python3-onnx, python3-numpy)", file=sys.stderr)
        write_stamp(args.stamp, "no models: " + str(e))
        return 0
    build_small(args.out, np, helper, TensorProto, numpy_helper, onnx)
    notes = ["small"]
    if args.vocab and os.path.isfile(args.vocab):
        build_minilm_shaped(args.out, args.vocab, np, helper, TensorProto, numpy_helper, onnx)
        notes.append("minilm-shaped")
    else:
        print("make_encoder_models: no vocabulary; the MiniLM-shaped model is left out (run scripts/setup)",
              file=sys.stderr)
    write_stamp(args.stamp, " ".join(notes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
