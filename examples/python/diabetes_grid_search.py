"""Grid search of kernel_scale and ridge on scikit-learn's diabetes data,
against KernelRidge and SVR on the same split: best parameters, test RMSE
and time; saves a plot of predicted against measured targets.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/diabetes_grid_search.py [PLOT.png]
"""

import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

from kernel_trainers import KernelMachineRegressor

X, y = load_diabetes(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)

scales = [0.003, 0.01, 0.03, 0.1, 0.3]
penalties = [0.03, 0.1, 0.3, 1.0, 3.0]
models = {
    "KernelMachineRegressor": (
        KernelMachineRegressor(trainer="maxgain", tol=1e-3),
        {"kernelmachineregressor__kernel_scale": scales, "kernelmachineregressor__ridge": penalties},
    ),
    "KernelRidge": (
        KernelRidge(kernel="rbf"),
        {"kernelridge__gamma": scales, "kernelridge__alpha": penalties},
    ),
    "SVR": (
        SVR(kernel="rbf", epsilon=0.1),
        {"svr__gamma": scales, "svr__C": [1.0 / p * 100 for p in penalties]},
    ),
}

rows = []
predictions = {}
for name, (model, grid) in models.items():
    # The targets are centred and scaled for every model alike (KernelRidge
    # has no bias term); predictions are mapped back.
    mean, scale = y_train.mean(), y_train.std()
    search = GridSearchCV(make_pipeline(StandardScaler(), model), grid, cv=5,
                          scoring="neg_root_mean_squared_error")
    start = time.perf_counter()
    search.fit(X_train, (y_train - mean) / scale)
    seconds = time.perf_counter() - start
    predicted = search.predict(X_test) * scale + mean
    rmse = float(np.sqrt(np.mean((predicted - y_test) ** 2)))
    best = {key.split("__")[1]: value for key, value in search.best_params_.items()}
    rows.append((name, best, rmse, seconds))
    predictions[name] = predicted

print(f"diabetes: {len(y_train)} training and {len(y_test)} test patterns, "
      f"{len(scales) * len(penalties)} settings x 5 folds, on {os.cpu_count()} cores")
print(f"| model | best parameters | test RMSE | grid search time (s) |")
print(f"|---|---|---|---|")
for name, best, rmse, seconds in rows:
    text = ", ".join(f"{k}={v:g}" for k, v in best.items())
    print(f"| {name} | {text} | {rmse:.2f} | {seconds:.2f} |")

plot = sys.argv[1] if len(sys.argv) > 1 else "diabetes_grid_search.png"
figure, axes = plt.subplots(figsize=(6, 6))
for name, predicted in predictions.items():
    axes.scatter(y_test, predicted, s=12, label=name, alpha=0.7)
low, high = y_test.min(), y_test.max()
axes.plot([low, high], [low, high], color="black", linewidth=1)
axes.set_xlabel("measured disease progression")
axes.set_ylabel("predicted")
axes.set_title("diabetes test split")
axes.legend()
figure.savefig(plot, dpi=100, bbox_inches="tight")
print(f"plot saved to {plot}")
