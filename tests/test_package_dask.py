"""quillmere.dask.encode_bag: a bag of texts to a bag of ids, in this process and on a local
cluster of two worker processes, the tokenizer built once per worker process."""

import hashlib
import logging
import os
import pathlib
import pickle
import uuid

import pytest

dask_bag = pytest.importorskip("dask.bag", reason="Dask is an optional extra: pip install '.[dask]'")

from quillmere import Tokenizer  # noqa: E402
from quillmere.dask import encode_bag  # noqa: E402

from conftest import CORPORA, FIXTURES, require_shared  # noqa: E402

NOT_COVERED = "word `{}` contains out-of-vocabulary subwords and no UNK token is specified"


def strict_definition():
    """A WordPiece definition without an unknown token, and a token of its own so that no
    other test's tokenizer has the same content."""
    vocab = {"a": 0, "b": 1, "##b": 2, "c": 3, f"only-{uuid.uuid4().hex}": 4}
    return {"model": {"type": "WordPiece", "vocab": vocab}}


def texts_of(count):
    return [" ".join(["a", "bb", "ab c", "c"][: 1 + i % 4] * (1 + i % 5)) for i in range(count)]


def raised(compute):
    with pytest.raises(Exception) as info:
        compute()
    return info.value


def test_bag_in_this_process_reuses_the_tokenizer(write_definition, monkeypatch):
    tok = Tokenizer(write_definition(strict_definition()))
    texts = texts_of(23)
    monkeypatch.setattr(Tokenizer, "_from_content", None)  # no copy is built here
    for npartitions in [1, 4, 23]:
        bag = dask_bag.from_sequence(texts, npartitions=npartitions)
        assert encode_bag(tok, bag).compute(scheduler="sync") == tok.encode_batch(texts)
    assert encode_bag(tok, dask_bag.from_sequence([], npartitions=1)).compute(scheduler="sync") == []


def test_changed_file_fails_when_the_bag_is_made(write_definition):
    path = write_definition(strict_definition())
    tok = Tokenizer(path)
    pathlib.Path(path).write_text("{}")
    with pytest.raises(pickle.PicklingError, match="changed since it was loaded"):
        encode_bag(tok, dask_bag.from_sequence(["a"]))


# --- on a cluster of worker processes --------------------------------------------------------


def count_constructions():
    """Runs on each worker: records every tokenizer built from a pickled copy in this process,
    as its pid and the digest of the definition's bytes."""
    import hashlib
    import os

    import quillmere._tokenizer.tokenizer as module

    if not hasattr(module, "built_in_this_process"):
        real_build = module.Tokenizer._from_content.__func__
        module.built_in_this_process = []

        def counting_build(cls, path, content):
            module.built_in_this_process.append((os.getpid(), hashlib.sha256(content).hexdigest()))
            return real_build(cls, path, content)

        module.Tokenizer._from_content = classmethod(counting_build)


def constructions():
    import quillmere._tokenizer.tokenizer as module

    return list(module.built_in_this_process)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed", reason="Dask is an optional extra: pip install '.[dask]'")
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",  # the scheduler always serves HTTP: on any free port, not 8787
        silence_logs=logging.CRITICAL,
    ) as cluster, distributed.Client(cluster) as client:
        client.run(count_constructions)
        yield client


def built_per_worker(client, path):
    """For each worker, the pids of the processes that built the definition at `path`."""
    digest = hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()
    return {
        address: [pid for pid, built in records if built == digest]
        for address, records in client.run(constructions).items()
    }


def test_cluster_builds_the_tokenizer_once_per_worker_process(client, write_definition):
    path = write_definition(strict_definition())
    tok = Tokenizer(path)
    texts = texts_of(240)
    bag = encode_bag(tok, dask_bag.from_sequence(texts, npartitions=24))
    copy = pickle.loads(pickle.dumps(tok))
    copy_path = path + ".copy"
    os.rename(path, copy_path)  # the bag carries the definition itself
    assert bag.compute() == tok.encode_batch(texts)
    # Another computation, another bag with the same definition: a worker process that built
    # it already builds nothing.
    again = encode_bag(copy, dask_bag.from_sequence(texts[::-1], npartitions=12))
    assert again.compute() == tok.encode_batch(texts[::-1])
    built = built_per_worker(client, copy_path)
    assert sum(map(len, built.values())) >= 1
    assert all(len(pids) <= 1 for pids in built.values()), built  # once per worker process at most
    assert all(pid != os.getpid() for pids in built.values() for pid in pids)


@pytest.mark.parametrize(
    "bad, error_type, args",
    [
        ("a zz", RuntimeError, (NOT_COVERED.format("zz"),)),
        (b"ab", TypeError, ("argument 'text': 'bytes' object cannot be converted to 'PyString'",)),
        ("\udc80", UnicodeEncodeError, ("utf-8", "\udc80", 0, 1, "surrogates not allowed")),
    ],
)
def test_cluster_failure_is_the_native_error_naming_partition_and_text(client, write_definition, bad, error_type, args):
    tok = Tokenizer(write_definition(strict_definition()))
    texts = texts_of(20)
    texts[11] = bad
    error = raised(encode_bag(tok, dask_bag.from_sequence(texts, partition_size=5)).compute)
    assert type(error) is error_type and error.args == args
    # (Dask's own transport of exceptions rebuilds a UnicodeEncodeError with an empty message.)
    if error_type is not UnicodeEncodeError:
        assert str(error) == args[0]
    assert error.__notes__ == ["text 1 of partition 2"]


def test_cluster_encodes_a_real_definition_exactly(client):
    definition = require_shared(FIXTURES / "unigram-16k.json")
    lines = require_shared(CORPORA / "multilingual.txt").read_text(encoding="utf-8").splitlines()[:1000]
    tok = Tokenizer(definition)
    bag = encode_bag(tok, dask_bag.from_sequence(lines, npartitions=8))
    assert bag.compute() == [tok.encode(line) for line in lines]
